/*
 * Builds VideoService, publishes its methods by name and winds it down. The service keeps
 * references to the FFmpeg service, file manager and allow-list, so all three must outlive it.
 * Shutdown cancels running work; the destructor then deletes the thumbnail folder.
 */
#include "media/video_service.h"

#include <filesystem>

namespace rv {

VideoService::VideoService(FFmpegService& ffmpeg, fileaccess::Manager& files, AllowList& allow)
    : m_ffmpeg(ffmpeg), m_files(files), m_allow(allow) {
  // The temporary directory is readable by the web view; the drops folder
  // is allowed when it is made.
  std::error_code ec;
  // With the error_code overload a failed lookup does not throw: the service is still built, just
  // without this folder allowed.
  auto tmp = std::filesystem::temp_directory_path(ec);
  if (!ec) m_allow.AllowDir(tmp.string());
}

VideoService::~VideoService() {
  // Empty until a thumbnail folder has been made. Removal errors are dropped, since an exception
  // leaving a destructor would end the process.
  if (!m_thumbDir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(m_thumbDir, ec);
  }
}

// Binds the raw this pointer, so the table must not call in after the service is destroyed.
void VideoService::bindMethods(MethodTable& t) {
  t.add("GetMediaURL", this, &VideoService::GetMediaURL);
  t.add("GetFileDataURL", this, &VideoService::GetFileDataURL);
  t.add("SaveDroppedFile", this, &VideoService::SaveDroppedFile);
  t.add("GetMediaInfo", this, &VideoService::GetMediaInfo);
  t.add("CheckCredentials", this, &VideoService::CheckCredentials);
  t.add("GenerateWaveformData", this, &VideoService::GenerateWaveformData);
  t.add("GenerateVideoWaveformData", this, &VideoService::GenerateVideoWaveformData);
  t.add("GenerateWaveformOverview", this, &VideoService::GenerateWaveformOverview);
  t.add("GetVideoThumbnail", this, &VideoService::GetVideoThumbnail);
  t.add("MakeVideoFromImage", this, &VideoService::MakeVideoFromImage);
  t.add("ReplaceVideoAudio", this, &VideoService::ReplaceVideoAudio);
  t.add("CancelJob", this, &VideoService::CancelJob);
  t.add("PickFile", this, &VideoService::PickFile);
  t.add("PickSaveLocation", this, &VideoService::PickSaveLocation);
  t.add("OpenInFileManager", this, &VideoService::OpenInFileManager);
}

// Exports and overviews are tracked separately, so each needs its own cancel.
Result<void> VideoService::ServiceShutdown() {
  CancelJob();
  m_overviewWork.cancel();
  return {};
}

}  // namespace rv
