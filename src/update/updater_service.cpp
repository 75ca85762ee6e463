/*
 * Connects the update engine to the front end. A check's result passes through offer(), which
 * stores it under the exclusive lock and then emits it as an event, while the getters read the
 * same fields under shared locks. Installing goes straight to the engine and touches none of that
 * state.
 */
#include "update/updater_service.h"

#include <mutex>

#include "core/events.h"
#include "update/attach.h"
#include "update/engine.h"

namespace rv {

void to_json(Json& j, const UpdateInfo& u) {
  j = Json{{"version", u.version},   {"releaseDate", u.releaseDate}, {"releaseNotes", u.releaseNotes},
           {"size", u.size},         {"downloadURL", u.downloadURL}, {"checksum", u.checksum}};
}

void UpdaterService::bindMethods(MethodTable& t) {
  t.add("GetCurrentVersion", this, &UpdaterService::GetCurrentVersion);
  t.add("GetState", this, &UpdaterService::GetState);
  t.add("GetUpdateInfo", this, &UpdaterService::GetUpdateInfo);
  t.add("GetLastError", this, &UpdaterService::GetLastError);
  t.add("IsConfigured", this, &UpdaterService::IsConfigured);
  t.add("CheckForUpdate", this, &UpdaterService::CheckForUpdate);
  t.add("DownloadAndApply", this, &UpdaterService::DownloadAndApply);
}

std::string UpdaterService::GetState() const {
  std::shared_lock lock(m_mu);
  return m_state;
}

Json UpdaterService::GetUpdateInfo() const {
  std::shared_lock lock(m_mu);
  return m_info ? Json(*m_info) : Json(nullptr);
}

std::string UpdaterService::GetLastError() const {
  std::shared_lock lock(m_mu);
  return m_lastError;
}

bool UpdaterService::IsConfigured() const { return update::engine() != nullptr; }

void UpdaterService::offer(const update::Release& r) {
  UpdateInfo info;
  info.version = r.version;
  info.releaseNotes = r.notes;
  info.size = r.artifact.size;
  {
    // The inner block releases the lock before the event goes out: m_mu is not recursive, so a
    // listener calling GetUpdateInfo() on this thread would otherwise block.
    std::unique_lock lock(m_mu);
    m_info = info;
    m_state = "available";
  }
  emitDirect("updater:update-available", Json(info));
}

Result<Json> UpdaterService::CheckForUpdate() {
  RV_TRY(auto found, update::checkNow());
  // Finding nothing is a success with null, and an earlier stored offer stays in place.
  if (!found) return Json(nullptr);
  offer(*found);
  return GetUpdateInfo();
}

Result<void> UpdaterService::DownloadAndApply() { return update::installOffered(); }

}  // namespace rv
