// Provenance receipts (provenance::parseMediaReceipt): the .provenance.json
// beside a file the user brings in, read when an export archives its inputs.
// Properties: no crash; a receipt that reads survives its own JSON form
// unchanged.
#include <string>

#include "core/json.h"
#include "fuzz_support.h"
#include "provenance/provenance.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rv;
  using namespace rv::provenance;
  auto r = parseMediaReceipt(fuzz::text(data, size));
  if (!r) {
    if (r.error().message().empty()) fuzz::broken("a refusal without a message");
    return 0;
  }
  std::string text = dumpJson(receiptToJson(*r));
  auto again = parseMediaReceipt(text);
  if (!again) fuzz::broken("a receipt's own form does not read: " + again.error().message());
  if (dumpJson(receiptToJson(*again)) != text) fuzz::broken("a receipt's own form changed it");
  return 0;
}
