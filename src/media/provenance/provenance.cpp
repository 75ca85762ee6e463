/*
 * Answers the provenance calls without reading or writing a file. Each function that returns a
 * Result ignores its arguments and fails with the same fixed message, so a caller that passes
 * errors on stops at its first such call. receiptToJson and close have no Result to fail through
 * and return quietly instead.
 */
#include "media/provenance/provenance.h"

namespace rv::provenance {

// Gives {} for every receipt, so the JSON cannot tell a filled receipt from a default one.
Json receiptToJson(const MediaReceipt&) { return Json::object(); }
Result<MediaReceipt> parseMediaReceipt(std::string_view) { return fail("provenance: not implemented yet"); }
Result<std::string> mediaHash(const std::string&) { return fail("provenance: not implemented yet"); }
Result<void> saveMediaReceipt(const std::string&, const MediaReceipt&) { return fail("provenance: not implemented yet"); }
Result<void> validateMediaOutput(const std::vector<std::string>&) { return fail("provenance: not implemented yet"); }
Result<void> copyMediaEvidence(const std::string&, const std::string&) { return fail("provenance: not implemented yet"); }
// The receipt passed by reference is left as the caller had it.
Result<void> archiveMediaInputs(const std::vector<std::string>&, MediaReceipt&) { return fail("provenance: not implemented yet"); }

MediaExport::MediaExport(MediaExport&& o) noexcept = default;
MediaExport& MediaExport::operator=(MediaExport&& o) noexcept = default;
MediaExport::~MediaExport() = default;
Result<void> MediaExport::commit() { return fail("provenance: not implemented yet"); }
void MediaExport::close() {}
Result<void> MediaExport::checkDestination() const { return fail("provenance: not implemented yet"); }

// Fails before a MediaExport exists; the manager pointer is never dereferenced, so null makes no
// difference here.
Result<MediaExport> prepareMediaExport(const std::vector<std::string>&, fileaccess::Manager*) {
  return fail("provenance: not implemented yet");
}
Result<std::string> writeGeneratedOutput(const std::string&, const std::string&, std::string_view) {
  return fail("provenance: not implemented yet");
}
Result<std::string> writeGeneratedOutputAt(const std::string&, const std::string&, const std::string&, std::string_view) {
  return fail("provenance: not implemented yet");
}

}  // namespace rv::provenance
