#pragma once
// The folders and files of the clone that a test program reads or writes
// (fixtures in the source tree, reports in the build folder). Each program
// defines the ones it uses in a small unit of its own that the build writes
// (rv_test_paths in tests/CMakeLists.txt), so that no other unit carries a
// path of the clone: the compiler cache hashes every unit's text, and a clone
// in another folder would miss them all.
namespace rv::testpaths {
extern const char* const kGoldenDir;
extern const char* const kGoldenFramesDir;
extern const char* const kSubtitleDir;
extern const char* const kC2paRead;
extern const char* const kReportDir;
}  // namespace rv::testpaths
