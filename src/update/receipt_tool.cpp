// reelvane-receipt: the packaging step's access to the receipt code.
//   reelvane-receipt write DIR VERSION         writes DIR/install-receipt.json
//   reelvane-receipt verify DIR EXE VERSION    checks DIR against its receipt
// Exit status 0 on success, 1 with the error on standard error otherwise.
#include <cstdio>
#include <string>
#include <string_view>

#include "core/files.h"
#include "update/receipt.h"

int main(int argc, char** argv) {
  using namespace rv;
  std::string_view verb = argc > 1 ? argv[1] : "";
  if (verb == "write" && argc == 4) {
    std::string dir = argv[2];
    auto text = update::buildInstallReceipt(dir, argv[3]);
    if (text) {
      if (auto w = writeFileAtomic(dir + "/" + std::string(update::kReceiptFileName), *text, 0644); !w)
        text = std::unexpected(w.error());
    }
    if (!text) {
      std::fprintf(stderr, "reelvane-receipt: %s\n", text.error().message().c_str());
      return 1;
    }
    return 0;
  }
  if (verb == "verify" && argc == 5) {
    if (auto r = update::verifyInstalledReceipt(argv[2], argv[3], argv[4]); !r) {
      std::fprintf(stderr, "reelvane-receipt: %s\n", r.error().message().c_str());
      return 1;
    }
    return 0;
  }
  std::fprintf(stderr, "usage: reelvane-receipt write DIR VERSION | verify DIR EXE VERSION\n");
  return 2;
}
