// The C API of the C2PA SDK, exported from this one static library.
pub use c2pa_c::*;
