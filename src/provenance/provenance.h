// Provenance records: a JSON receipt beside every file the application makes
// (M.provenance.json), and for exports an archive of the exact inputs with the
// inputs' own earlier records (M.provenance/).
//
// Export calling order (the job pipeline, src/jobs):
//
//   RV_TRY(auto exp, provenance::prepareExport(inputs, output, &manager, ctx));
//   // ... run FFmpeg reading exp.inputs (the archived copies) and writing
//   //     exp.staged, with "-movflags" "+use_metadata_tags" "-metadata"
//   //     kProvenanceMetadata before the output ...
//   auto ok = exp.commit(ctx);  // publish: archive, receipt, then the media file
//   exp.close();                // always, also after failures (also done by ~MediaExport)
//
// Every step that reads or copies a file checks the context between chunks,
// so a cancelled export stops within a fraction of a second with the
// context's error.
//
// Provider output: writeGeneratedOutput("reelvane-runway", name, bytes).
//
// Threads: free functions, no shared state; a MediaExport belongs to the one
// thread running the export.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/json.h"
#include "core/result.h"
#include "credentials/credentials.h"
#include "fileaccess/manager.h"

namespace rv::provenance {

// The FFmpeg -metadata value written into every export.
inline constexpr std::string_view kProvenanceMetadata =
    "reelvane_provenance=Reelvane transformed media; unsigned processing record and exact inputs in adjacent "
    ".provenance files; AI origin and credential status in manifest";

inline constexpr std::string_view kOriginUnknown = "unknown (imported media is not classified)";
inline constexpr std::string_view kOriginIncludesAI = "includes AI-generated or manipulated source";
inline constexpr std::string_view kOperationFFmpeg = "FFmpeg media transformation";
inline constexpr std::string_view kCredentialsFFmpeg =
    "unsigned local record; exact inputs and prior records archived; transformed C2PA validity and watermark "
    "survival not verified";
inline constexpr std::string_view kOperationProvider = "provider response saved byte-for-byte";
inline constexpr std::string_view kCredentialsProvider =
    "unsigned local record; embedded provider credentials and watermarks not verified";

struct MediaSource {
  std::string file;    // the archived copy's name inside the archive folder, e.g. source-1.png
  std::string sha256;  // lower-case hex of that copy
};

struct MediaReceipt {
  int version = 1;
  std::string ai_origin;
  std::string operation;
  std::string output_sha256;
  std::vector<MediaSource> sources;  // omitted from the JSON when empty
  std::string credentials;
  // The sound of an export: every audio input's role and settings and the
  // mix's settings; omitted from the JSON when null.
  Json sound;
};

// Receipt JSON in its fixed key order.
Json receiptToJson(const MediaReceipt& r);
// Reads a receipt; missing keys keep their defaults. Parse errors are returned.
[[nodiscard]] Result<MediaReceipt> parseMediaReceipt(std::string_view text);

// SHA-256 of a file's contents, 64 lower-case hex digits.
[[nodiscard]] Result<std::string> mediaHash(const std::string& path, const Context& ctx = Context::background());

// Hashes mediaPath, sets output_sha256 in a copy of `receipt` and writes
// mediaPath + ".provenance.json" (0644, two-space indent, one trailing newline).
[[nodiscard]] Result<void> saveMediaReceipt(const std::string& mediaPath, const MediaReceipt& receipt,
                                            const Context& ctx = Context::background());

// One file an export reads.
struct ExportInput {
  enum class Kind {
    File,
    // An ffconcat list: the files it names are archived too (after every
    // other input) and the archived list names their archived copies.
    ConcatList,
  };
  std::string path;
  Kind kind = Kind::File;
};

// The file inputs of an FFmpeg argument list: every "-i" value except those
// directly after "-f lavfi"; "-f concat" marks a concat list.
std::vector<ExportInput> exportInputsOf(const std::vector<std::string>& args);

// Refuses an input that is the output (by text or by device and inode).
[[nodiscard]] Result<void> validateExportOutput(const std::vector<std::string>& inputs, const std::string& output);
// The same for an argument list whose last argument is the output.
[[nodiscard]] Result<void> validateMediaOutput(const std::vector<std::string>& args);

// Copies a file or (recursively) an archive folder.
[[nodiscard]] Result<void> copyMediaEvidence(const std::string& source, const std::string& destination,
                                             const Context& ctx = Context::background());

// One "file" line of an ffconcat list: where the line is and the path it names
// (unquoted and unescaped as FFmpeg reads it).
struct ConcatEntry {
  size_t offset = 0;
  size_t length = 0;
  std::string path;
};
std::vector<ConcatEntry> concatListEntries(std::string_view text);
// A path quoted for an ffconcat "file" line: single quotes keep every byte
// literal except the quote itself, which is closed, escaped and reopened.
std::string concatQuoted(std::string_view path);

// Archives the inputs into <stagedOutput>.provenance and fills `receipt`
// (version, texts, sources); returns, per input, the archived copy's path.
[[nodiscard]] Result<std::vector<std::string>> archiveExportInputs(const std::vector<ExportInput>& inputs,
                                                                   const std::string& stagedOutput,
                                                                   MediaReceipt& receipt,
                                                                   const Context& ctx = Context::background());
// The argument-list form: the inputs of the staged arguments (last = staged
// output).
[[nodiscard]] Result<void> archiveMediaInputs(const std::vector<std::string>& stagedArgs, MediaReceipt& receipt);

// Whether an export may replace what is at its destination: only when the
// user confirmed "Replace" for exactly that path in the native save dialog.
enum class Overwrite { No, Yes };

// One export in progress. Move-only; destroying it calls close().
// Called before a rename of MediaExport::commit(); a non-zero result (with
// errno set) makes that rename fail.
using RenameHook = std::function<int(const std::string& from, const std::string& to)>;

class MediaExport {
public:
  MediaExport() = default;
  MediaExport(MediaExport&& o) noexcept;
  MediaExport& operator=(MediaExport&& o) noexcept;
  MediaExport(const MediaExport&) = delete;
  MediaExport& operator=(const MediaExport&) = delete;
  ~MediaExport();

  std::vector<std::string> args;    // prepareMediaExport only: the arguments rewritten for staging
  std::vector<std::string> inputs;  // per input: the archived copy FFmpeg reads
  std::string staged;               // the staged output, inside the staging folder
  std::string output;               // the destination the user chose
  std::string staging;            // the staging folder
  std::string stagingRecord;      // its record in DataDir()/staging ("" when none)
  fileaccess::Release release;    // ends the file access taken for the export
  MediaReceipt receipt;
  // Yes: an existing output, its receipt and its archive are replaced. They
  // are moved into the staging folder first and removed with it, so they
  // stay until the new ones are in place (and come back if that fails).
  Overwrite overwrite = Overwrite::No;
  // Unset in the program: the tests' fault injection of the publishing renames.
  RenameHook beforeRename;

  const std::string& stagedOutput() const { return staged; }

  // Writes the receipt, re-checks the destination, then renames archive,
  // receipt and media file into place; a failed rename removes what it moved.
  // A context that ends while the output is hashed stops before anything
  // is renamed.
  [[nodiscard]] Result<void> commit(const Context& ctx = Context::background());
  // Removes the staging folder and calls the release. Idempotent.
  void close();
  // The output may exist only as an empty regular file; its .provenance and
  // .provenance.json must not exist. With Overwrite::Yes each may exist, as
  // a regular file (the receipt, the output) or a folder (the archive), never
  // as a link.
  [[nodiscard]] Result<void> checkDestination() const;

private:
  bool m_closed = false;
  bool m_keepStaging = false;  // an old file could not be put back and lies in it
};

// Removes the staging folders (and their records in DataDir()/staging) of
// exports whose process is gone: killed before its clean-up. Called at every
// start, before anything exports; any thread.
void removeAbandonedStaging();

// Validates, acquires (when `access` is given), checks the destination,
// creates the staging folder next to the output, archives the inputs and
// returns the export. A context that ends on the way gives its error
// (ErrorCode::Cancelled or Deadline); the staging folder is then removed.
[[nodiscard]] Result<MediaExport> prepareExport(const std::vector<ExportInput>& inputs, const std::string& output,
                                                fileaccess::Manager* access,
                                                const Context& ctx = Context::background(),
                                                Overwrite overwrite = Overwrite::No);
// The argument-list form (last = output): exp.args are the arguments with
// the inputs pointing at their archived copies and the output staged.
[[nodiscard]] Result<MediaExport> prepareMediaExport(const std::vector<std::string>& args,
                                                     fileaccess::Manager* access,
                                                     const Context& ctx = Context::background());

// Stores provider output byte for byte in a new folder under
// DataDir()/generated with a receipt beside it; returns the file's path.
[[nodiscard]] Result<std::string> writeGeneratedOutput(const std::string& originLabel, const std::string& fileName,
                                                       std::string_view data);
[[nodiscard]] Result<std::string> writeGeneratedOutputAt(const std::string& root, const std::string& originLabel,
                                                         const std::string& fileName, std::string_view data);

// The same for output that is too large to hold in memory: `write` is given
// the file's path inside the new folder and must create the complete file
// there (a download streamed to disk). When it fails the new folder is
// removed and its error comes back as it is.
using GeneratedOutputWriter = std::function<Result<void>(const std::string& path)>;
[[nodiscard]] Result<std::string> writeGeneratedOutputWith(const std::string& originLabel, const std::string& fileName,
                                                           const GeneratedOutputWriter& write);
[[nodiscard]] Result<std::string> writeGeneratedOutputWithAt(const std::string& root, const std::string& originLabel,
                                                             const std::string& fileName,
                                                             const GeneratedOutputWriter& write);

// What `reelvane verify` and the results' "Credentials" line show for a
// file: its embedded credentials and its receipt ("valid", "invalid", or
// "none" when there is no receipt beside it).
struct OutputCheck {
  std::string path;
  credentials::Verdict credentials;
  std::string receipt = "none";
  std::string receiptProblem;
};
// Reads both; the receipt is checked against the file's hash and against the
// manifest's AI flag. Never fails: an unreadable file is an invalid verdict.
OutputCheck checkOutput(const std::string& path, const Context& ctx = Context::background());
Json outputCheckToJson(const OutputCheck& c);

}  // namespace rv::provenance
