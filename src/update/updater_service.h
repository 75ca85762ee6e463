// UpdaterService: the front end's view of the update engine. The background
// check stores what it found here and announces it with
// "updater:update-available", so the banner appears without a call of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>

#include "core/json.h"
#include "core/service.h"
#include "update/feed.h"

namespace rv {

struct UpdateInfo {
  std::string version, releaseDate, releaseNotes;
  int64_t size = 0;
  std::string downloadURL, checksum;
};
void to_json(Json& j, const UpdateInfo& u);

class UpdaterService : public Service {
public:
  explicit UpdaterService(std::string version) : m_version(std::move(version)) {}
  std::string_view serviceName() const override { return "UpdaterService"; }
  void bindMethods(MethodTable& table) override;

  std::string GetCurrentVersion() const { return m_version; }
  std::string GetState() const;
  // null, or the stored UpdateInfo.
  Json GetUpdateInfo() const;
  std::string GetLastError() const;
  // False when this build or this run has no update engine.
  bool IsConfigured() const;
  // The check and the installation of update/attach.h: the same path as the
  // "Updates" menu, ended by its detach() at shutdown.
  Result<Json> CheckForUpdate();
  Result<void> DownloadAndApply();

  // A found release: stored, and announced to the front end.
  void offer(const update::Release& release);

private:
  std::string m_version;
  mutable std::shared_mutex m_mu;
  std::string m_state;
  std::optional<UpdateInfo> m_info;
  std::string m_lastError;
};

}  // namespace rv
