// The C2PA SDK's C API in C++ form.
#include "credentials/sdk.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/files.h"

namespace rv::credentials::sdk {
namespace {

// No thumbnails: the manifest stays small and signing reads the file once.
constexpr const char* kSettings = R"({"builder":{"thumbnail":{"enabled":false}}})";

using State = Stream::State;

// Returns the bytes read, 0 at the end, or -1. The cause of a failure is kept in State::error,
// which verify reads to tell an I/O fault from a bad manifest.
intptr_t streamRead(StreamContext* c, uint8_t* data, intptr_t len) {
  auto* s = reinterpret_cast<State*>(c);
  if (s->ctx && s->ctx->done()) {
    s->error = ECANCELED;
    return -1;
  }
  for (;;) {
    ssize_t n = ::read(s->fd, data, static_cast<size_t>(len));
    // A signal that interrupts the read is no failure; the read is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) s->error = errno;
    return n;
  }
}

intptr_t streamSeek(StreamContext* c, intptr_t offset, C2paSeekMode mode) {
  auto* s = reinterpret_cast<State*>(c);
  int whence = mode == Start ? SEEK_SET : mode == Current ? SEEK_CUR : SEEK_END;
  off_t at = ::lseek(s->fd, offset, whence);
  if (at < 0) s->error = errno;
  return at;
}

// Reports either the full length or -1, never a partial count.
intptr_t streamWrite(StreamContext* c, const uint8_t* data, intptr_t len) {
  auto* s = reinterpret_cast<State*>(c);
  if (!writeAll(s->fd, std::string_view(reinterpret_cast<const char*>(data), static_cast<size_t>(len)))) {
    s->error = errno;
    return -1;
  }
  return len;
}

// Writes go straight to the descriptor, so nothing is buffered here to flush.
intptr_t streamFlush(StreamContext*) { return 0; }

}  // namespace

std::string lastError() {
  char* e = c2pa_error();
  if (!e) return "unknown C2PA error";
  std::string text = e;
  c2pa_free(e);
  return text;
}

// The signer is owned from the first line, so an early return frees it; release() hands it over
// only at the call that takes it.
Ptr<C2paContext> makeContext(C2paSigner* signer) {
  Ptr<C2paSigner> owned(signer);
  Ptr<C2paSettings> settings(c2pa_settings_new());
  if (!settings || c2pa_settings_update_from_string(settings.get(), kSettings, "json") != 0) return {};
  C2paContextBuilder* builder = c2pa_context_builder_new();
  if (!builder) return {};
  if (c2pa_context_builder_set_settings(builder, settings.get()) != 0 ||
      (owned && c2pa_context_builder_set_signer(builder, owned.release()) != 0)) {
    // Only a builder that never reaches build is freed here, since build consumes it.
    c2pa_free(builder);
    return {};
  }
  return Ptr<C2paContext>(c2pa_context_builder_build(builder));
}

Stream::Stream(UniqueFd fd, const Context& ctx) : m_fd(std::move(fd)) {
  m_state.fd = m_fd.get();
  m_state.ctx = &ctx;
  // The SDK keeps the address of m_state, which is why a Stream cannot be copied or moved.
  m_stream = c2pa_create_stream(reinterpret_cast<StreamContext*>(&m_state), streamRead, streamSeek, streamWrite,
                                streamFlush);
}

Stream::~Stream() {
  // Runs before the members are destroyed, so the SDK lets go of the stream while m_fd still holds
  // the descriptor.
  if (m_stream) c2pa_release_stream(m_stream);
}

}  // namespace rv::credentials::sdk
