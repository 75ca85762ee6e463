/*
 * Finds a service method by its two names, runs it and turns whatever happens into a CallOutcome.
 * add() lets a service fill a MethodTable, whose handlers keep a pointer to that service, so it
 * must outlive the registry. call() then only reads the tables, and exceptions stop there.
 */
#include "core/service.h"

#include "core/threads.h"

#include <exception>

namespace rv {

namespace detail {

std::string jsonTypeName(const Json& j) {
  if (j.is_null()) return "null";
  if (j.is_boolean()) return "boolean";
  if (j.is_number()) return "number";
  if (j.is_string()) return "string";
  if (j.is_array()) return "array";
  // Reached by objects, after the other JSON kinds have been ruled out.
  return "object";
}

std::string describeArgumentError(std::string_view qualified, size_t index, const Json& value,
                                  const std::string& expected) {
  // Positions are shown from 1, so index 0 reads "argument 1".
  return fmt::format("{}: argument {} must be {}, got {}", qualified, index + 1, expected, jsonTypeName(value));
}

}  // namespace detail

void ServiceRegistry::add(Service& service) {
  MethodTable table{std::string(service.serviceName())};
  service.bindMethods(table);
  // A second service with the same name replaces the first one's whole table.
  m_tables.insert_or_assign(table.service(), std::move(table));
}

CallOutcome ServiceRegistry::call(std::string_view service, std::string_view method, const Json& args) const {
  auto unknown = [&] {
    CallOutcome o;
    o.kind = CallOutcome::Kind::UnknownMethod;
    o.message = fmt::format("unknown method {}.{}", service, method);
    return o;
  };
  auto t = m_tables.find(service);
  if (t == m_tables.end()) return unknown();
  // Unlike m_tables, this map has no transparent comparison, so the key must be a std::string.
  auto m = t->second.methods().find(std::string(method));
  if (m == t->second.methods().end()) return unknown();
  try {
    return m->second(args);
  } catch (const std::exception& e) {
    // The handler is optional; the caller gets a MethodError either way.
    if (m_panic) m_panic(e.what(), stackTrace());
    CallOutcome o;
    o.kind = CallOutcome::Kind::MethodError;
    o.message = fmt::format("internal error in {}.{}: {}", service, method, e.what());
    return o;
  } catch (...) {
    if (m_panic) m_panic("unknown exception", stackTrace());
    CallOutcome o;
    o.kind = CallOutcome::Kind::MethodError;
    o.message = fmt::format("internal error in {}.{}", service, method);
    return o;
  }
}

}  // namespace rv
