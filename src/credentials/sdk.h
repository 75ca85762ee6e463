// Private to the credentials module: the C2PA SDK's C API in C++ form (owned
// pointers, a file descriptor as a stream, the per-call SDK context).
#pragma once

#include <c2pa.h>

#include <memory>
#include <string>

#include "core/context.h"
#include "core/files.h"

namespace rv::credentials::sdk {

// The SDK's last error on this thread, as text.
std::string lastError();

struct Free {
  void operator()(const void* p) const {
    if (p) c2pa_free(p);
  }
};
template <class T>
using Ptr = std::unique_ptr<T, Free>;

// An SDK context with this program's settings (no thumbnails), and the
// signer when given (the context takes it over).
Ptr<C2paContext> makeContext(C2paSigner* signer = nullptr);

// A file descriptor (owned) as the SDK's stream. Every read checks the
// context, so a cancelled job stops the SDK with a read error.
class Stream {
public:
  Stream(UniqueFd fd, const Context& ctx);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  C2paStream* get() const { return m_stream; }
  int error() const { return m_state.error; }
  int fd() const { return m_state.fd; }

  struct State {
    int fd = -1;
    const Context* ctx = nullptr;
    int error = 0;
  };

private:
  UniqueFd m_fd;
  State m_state;
  C2paStream* m_stream = nullptr;
};

}  // namespace rv::credentials::sdk
