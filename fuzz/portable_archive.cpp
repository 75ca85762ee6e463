// The portable archive checker and extractor (update::extractPortableArchive)
// over a downloaded release archive. An input that starts with the gzip magic
// is taken as the archive itself; any other input is taken as the tar inside
// and compressed first, so that mutations reach the tar reader rather than
// stopping at the gzip checksum. Properties: no crash; a refused archive
// leaves the extraction folder empty; an extracted one holds only folders
// and regular files inside that folder, without set-id bits, within the
// limits.
#include <sys/stat.h>
#include <zlib.h>

#include <filesystem>
#include <string>

#include "core/context.h"
#include "fuzz_support.h"
#include "update/install.h"

namespace {

namespace fs = std::filesystem;

std::string gzip(std::string_view raw) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    rv::fuzz::broken("deflateInit2");
  std::string out(deflateBound(&zs, raw.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  zs.avail_in = static_cast<uInt>(raw.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) rv::fuzz::broken("deflate");
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rv;
  static const std::string dir = fuzz::workDir() + "/archive";
  static const bool made = fs::create_directories(dir + "/dest");
  (void)made;
  std::string_view in = fuzz::text(data, size);
  bool compressed = size >= 2 && data[0] == 0x1f && data[1] == 0x8b;
  fuzz::writeWhole(dir + "/reelvane-0.5.0-linux-amd64.tar.gz", compressed ? std::string(in) : gzip(in));

  const update::ArchiveLimits limits{.maxEntries = 200, .maxFileBytes = 1 << 20, .maxTotalBytes = 4 << 20};
  const std::string dest = dir + "/dest";
  auto r = update::extractPortableArchive(Context::background(), dir + "/reelvane-0.5.0-linux-amd64.tar.gz", dest,
                                          limits);
  int64_t entries = 0, total = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dest, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    ++entries;
    struct stat st{};
    if (::lstat(it->path().c_str(), &st) != 0) fuzz::broken("an extracted entry vanished");
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) fuzz::broken("an extracted entry that is neither file nor folder");
    if (st.st_mode & (S_ISUID | S_ISGID)) fuzz::broken("an extracted entry with a set-id bit");
    if (S_ISREG(st.st_mode)) total += st.st_size;
  }
  if (!r && entries != 0) fuzz::broken("a refused archive left entries behind: " + r.error().message());
  if (r && (entries > limits.maxEntries || total > limits.maxTotalBytes)) fuzz::broken("an archive over the limits");
  if (!r && r.error().message().empty()) fuzz::broken("a refusal without a message");
  for (const auto& e : fs::directory_iterator(dest, ec)) fs::remove_all(e.path(), ec);
  return 0;
}
