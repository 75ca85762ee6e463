// Speech to text with word times, through whisper.cpp.
//
// FFmpeg decodes the input's first audio stream to 16 kHz mono samples on a
// pipe; the recogniser takes them one 30-second window at a time (a
// window's last, possibly cut, segment is heard again at the start of the
// next), so memory stays bounded for a file of any length. Words come from
// whisper.cpp's token times, refined by its cross-attention alignment (DTW)
// for the models it has alignment heads for.
//
// Threads: transcribe blocks the calling thread; whisper.cpp's own workers
// run inside it. Several transcriptions may run at once (each loads its own
// model context).
#pragma once

#include <functional>
#include <string>

#include "core/context.h"
#include "core/result.h"
#include "speech/transcript.h"

namespace rv::speech {

struct TranscribeOptions {
  std::string ffmpeg;        // the executable
  std::string input;         // any audio or video file
  std::string modelPath;     // a whisper.cpp model file
  std::string modelName;     // recorded in the transcript
  std::string modelSha256;   // recorded in the transcript
  std::string language = "auto";  // "auto" or a code whisper knows ("en", "de", "ja", …)
  double duration = 0;       // the input's length, for progress (0: unknown)
  int threads = 0;           // 0: the cores this process may use, at most 8
};

struct TranscribeProgress {
  std::string stage;        // "loading" (the model), "transcribing"
  double fraction = 0;      // 0..1 of the whole job
  double position = 0;      // seconds of media done
};

// False for the languages written without spaces between words (Chinese,
// Japanese, Thai, …): each of the recogniser's tokens is a word there.
bool writtenWithSpaces(const std::string& code);

// True for "auto" and for every language code whisper.cpp knows.
bool knownLanguage(const std::string& code);

// The transcript, or: "cancelled" (ErrorCode::Cancelled) after a cancel at
// any stage; "the model file … could not be loaded"; "… has no audio track";
// "could not read the audio of …" (FFmpeg's reason in the log). An input
// without speech gives a transcript without words.
[[nodiscard]] Result<Transcript> transcribe(const TranscribeOptions& options, const Context& ctx,
                                            const std::function<void(const TranscribeProgress&)>& onProgress = {});

}  // namespace rv::speech
