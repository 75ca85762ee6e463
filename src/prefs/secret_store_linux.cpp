#include <libsecret/secret.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "core/threads.h"
#include "core/goformat.h"
#include "core/log.h"
#include "prefs/secret_store.h"

namespace rv {

namespace {

const SecretSchema* providerKeySchema() {
  // The schema name is stored with each item but not matched, so items stay
  // findable by their two attributes alone (other tools can look them up).
  static const SecretSchema schema = {
      "org.reelvane.ProviderKey",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"provider", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
  };
  return &schema;
}

std::string providerLabel(const std::string& name) {
  if (name == "google") return "Reelvane Google API key";
  if (name == "runway") return "Reelvane Runway API key";
  if (name == "c2pa-installation") return "Reelvane content credentials signing key";
  if (name == "c2pa-own") return "Reelvane content credentials signing key (your own)";
  return "Reelvane " + name + " API key";
}

GHashTable* attributesFor(const std::string& name) {
  GHashTable* attrs = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  g_hash_table_insert(attrs, g_strdup("application"), g_strdup("reelvane"));
  g_hash_table_insert(attrs, g_strdup("provider"), g_strdup(name.c_str()));
  return attrs;
}

struct GErrorOwner {
  GError* error = nullptr;
  ~GErrorOwner() {
    if (error) g_error_free(error);
  }
  std::string message() const { return error && error->message ? error->message : "unknown error"; }
};

// Errors meaning "nobody answers on the bus", as opposed to a store that
// answered and refused.
bool meansUnavailable(const GError* e) {
  if (!e) return false;
  if (e->domain == G_DBUS_ERROR) {
    switch (e->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_UNKNOWN_METHOD:
      case G_DBUS_ERROR_UNKNOWN_OBJECT:
      case G_DBUS_ERROR_UNKNOWN_INTERFACE:
        return true;
      default:
        return false;
    }
  }
  if (e->domain == G_IO_ERROR) return e->code == G_IO_ERROR_CLOSED || e->code == G_IO_ERROR_CONNECTION_REFUSED;
  return false;
}

// One job = one libsecret call on the worker thread. The caller and the
// worker share it; the caller may stop waiting (timeout) and leave.
struct Job {
  std::function<void(GCancellable*)> work;
  GCancellable* cancellable = g_cancellable_new();
  std::mutex mutex;
  std::condition_variable cv;
  bool finished = false;

  ~Job() { g_object_unref(cancellable); }
};

class KeyringSecretStore final : public SecretStore {
public:
  explicit KeyringSecretStore(KeyringOptions options) : m_options(options) {
    m_worker = std::thread([this] { workerLoop(); });
  }

  ~KeyringSecretStore() override {
    {
      std::lock_guard lock(m_mutex);
      m_stopping = true;
      for (auto& job : m_queue) g_cancellable_cancel(job->cancellable);
      if (m_current) g_cancellable_cancel(m_current->cancellable);
    }
    m_cv.notify_all();
    m_worker.join();
  }

  Result<void> Delete(const std::string& name) override {
    auto out = std::make_shared<Result<void>>();
    RV_CHECK(run([out, name](GCancellable* c) {
      *out = onService(c, [&](SecretService* svc) -> Result<void> {
        GErrorOwner err;
        GHashTable* attrs = attributesFor(name);
        // FALSE without an error only means there was nothing to remove.
        secret_service_clear_sync(svc, providerKeySchema(), attrs, c, &err.error);
        g_hash_table_unref(attrs);
        if (err.error) return storeError(err.error, fmt::format("remove the {} API key", name));
        return {};
      });
    }));
    return std::move(*out);
  }

  Result<bool> Exists(const std::string& name) override {
    auto out = std::make_shared<Result<bool>>(false);
    RV_CHECK(run([out, name](GCancellable* c) {
      *out = onService(c, [&](SecretService* svc) -> Result<bool> {
        GErrorOwner err;
        GHashTable* attrs = attributesFor(name);
        // No SECRET_SEARCH_UNLOCK and no secrets loaded: asking whether a key
        // exists must never raise an unlock prompt or move the value.
        GList* items = secret_service_search_sync(svc, providerKeySchema(), attrs, SECRET_SEARCH_NONE, c, &err.error);
        g_hash_table_unref(attrs);
        bool found = items != nullptr;
        g_list_free_full(items, g_object_unref);
        if (err.error) return storeError(err.error, fmt::format("look up the {} API key", name));
        return found;
      });
    }));
    return std::move(*out);
  }

  Result<std::string> Get(const std::string& name) override {
    auto out = std::make_shared<Result<std::string>>();
    RV_CHECK(run([out, name](GCancellable* c) {
      *out = onService(c, [&](SecretService* svc) -> Result<std::string> {
        GErrorOwner err;
        GHashTable* attrs = attributesFor(name);
        SecretValue* value = secret_service_lookup_sync(svc, providerKeySchema(), attrs, c, &err.error);
        g_hash_table_unref(attrs);
        if (err.error) {
          if (value) secret_value_unref(value);
          return storeError(err.error, fmt::format("read the {} API key", name));
        }
        if (!value) return fail(fmt::format("no {} API key in the system credential store", name), ErrorCode::NotFound);
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        std::string text(bytes ? bytes : "", bytes ? length : 0);
        secret_value_unref(value);
        return text;
      });
    }));
    return std::move(*out);
  }

  Result<void> Set(const std::string& name, const std::string& value) override {
    auto out = std::make_shared<Result<void>>();
    RV_CHECK(run([out, name, value](GCancellable* c) {
      *out = onService(c, [&](SecretService* svc) -> Result<void> {
        GErrorOwner err;
        GHashTable* attrs = attributesFor(name);
        SecretValue* secret = secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
        // Storing with the same attributes replaces the existing item.
        secret_service_store_sync(svc, providerKeySchema(), attrs, SECRET_COLLECTION_DEFAULT,
                                  providerLabel(name).c_str(), secret, c, &err.error);
        secret_value_unref(secret);
        g_hash_table_unref(attrs);
        if (err.error) return storeError(err.error, fmt::format("save the {} API key", name));
        return {};
      });
    }));
    return std::move(*out);
  }

private:
  // Reaches the Secret Service (lazily: libsecret keeps the proxy once it
  // has answered) and runs one operation on it.
  template <class F>
  static auto onService(GCancellable* c, F op) -> decltype(op(nullptr)) {
    GErrorOwner err;
    SecretService* svc = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, c, &err.error);
    if (!svc) {
      // A call we gave up on (timeout, shutdown) says nothing about the store.
      if (g_error_matches(err.error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
        return fail("the system credential store call was cancelled", ErrorCode::Cancelled);
      noteUnavailable(err.message());
      return fail(std::string(kNoCredentialStoreMessage), ErrorCode::Unavailable);
    }
    auto result = op(svc);
    g_object_unref(svc);
    return result;
  }

  static Error storeErrorValue(const GError* e, const std::string& what) {
    if (meansUnavailable(e)) {
      noteUnavailable(e->message ? e->message : "");
      return Error(std::string(kNoCredentialStoreMessage), ErrorCode::Unavailable);
    }
    if (e->domain == G_IO_ERROR && e->code == G_IO_ERROR_CANCELLED)
      return Error(fmt::format("{}: {}", what, "cancelled"), ErrorCode::Cancelled);
    return Error(fmt::format("{} in the system credential store: {}", what, e->message ? e->message : "failed"),
                 ErrorCode::Io);
  }
  static std::unexpected<Error> storeError(const GError* e, const std::string& what) {
    return std::unexpected(storeErrorValue(e, what));
  }

  // Logs the cause once per distinct cause, so a desktop without a keyring
  // does not get one line per status query.
  static void noteUnavailable(const std::string& cause) {
    static std::mutex mutex;
    static std::string last;
    std::lock_guard lock(mutex);
    if (cause == last) return;
    last = cause;
    logf("[Prefs] System credential store not reachable: {}", cause);
  }

  Result<void> run(std::function<void(GCancellable*)> work) {
    auto job = std::make_shared<Job>();
    job->work = std::move(work);
    {
      std::lock_guard lock(m_mutex);
      if (m_stopping) return fail("the system credential store is shutting down", ErrorCode::Cancelled);
      m_queue.push_back(job);
    }
    m_cv.notify_one();
    std::unique_lock lock(job->mutex);
    if (job->cv.wait_for(lock, m_options.timeout, [&] { return job->finished; })) return {};
    // Stop waiting; the cancellable ends the D-Bus call (or a prompt) so the
    // worker is free for the next call, and a job still queued is skipped.
    g_cancellable_cancel(job->cancellable);
    return fail(fmt::format("the system credential store did not answer within {} — unlock the keyring and try again",
                            goDuration(m_options.timeout)),
                ErrorCode::Deadline);
  }

  void workerLoop() {
    while (true) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock lock(m_mutex);
        m_cv.wait(lock, [&] { return m_stopping || !m_queue.empty(); });
        if (m_queue.empty()) return;
        job = m_queue.front();
        m_queue.pop_front();
        m_current = job;
      }
      // A job that throws leaves its result unset, which its caller reports.
      if (!g_cancellable_is_cancelled(job->cancellable))
        runGuarded("the credential store worker", [&] { job->work(job->cancellable); });
      {
        std::lock_guard lock(m_mutex);
        m_current.reset();
      }
      {
        std::lock_guard lock(job->mutex);
        job->finished = true;
      }
      job->cv.notify_all();
    }
  }

  KeyringOptions m_options;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::deque<std::shared_ptr<Job>> m_queue;
  std::shared_ptr<Job> m_current;
  bool m_stopping = false;
  std::thread m_worker;
};

}  // namespace

Result<std::shared_ptr<SecretStore>> openKeyringSecretStore(KeyringOptions options) {
  return std::shared_ptr<SecretStore>(std::make_shared<KeyringSecretStore>(options));
}

}  // namespace rv
