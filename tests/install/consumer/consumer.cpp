// The C++ layer from an installed tree: the same steps as consumer.c, with
// owners releasing everything.
#include <cstdio>
#include <cstring>

#include "qor_client.hpp"

#ifdef QOR_CONSUMER_LOOPBACK
#include "zavserver.h"

namespace {

// Answers an attribute the interface declares with an empty array of its type, and other names
// with ZCE_SERVER_NOTFOUND. This is why master_instances() expects an empty list.
zc_err_t answer_get(void * /*context*/, zs_object_t *object, const char *attribute,
                    evx_data_t **result, evx_data_t ** /*error*/) {
  evx_object_t *iface = zs_object_interface(object);
  for (int i = 0; i < iface->ao_nattributes; i++) {
    if (std::strcmp(iface->ao_attributes[i]->aa_name, attribute) == 0) {
      *result = evx_data_new_array(iface->ao_attributes[i]->aa_type, 0);
      return *result != nullptr ? ZCE_OK : ZCE_SERVER_NOMEM;
    }
  }
  return ZCE_SERVER_NOTFOUND;
}

int master_instances() {
  const char *key = "type";
  const char *value = "Master";
  evx_name_t *name = evx_name_create("org.zav.qor", 1, &key, &value);
  zs_server_t *server = zs_server_create();
  zs_publish(server, name, zc_interface_find("org.zav.qor", "Master"), nullptr, answer_get, nullptr,
             nullptr);
  evx_name_rele(name);
  zc_conn_t *conn = nullptr;
  if (zc_connect_loopback(server, &conn) != ZCE_OK) {
    return 1;
  }
  // Stays 1 unless both calls succeed with the expected result.
  int rc = 1;
  {
    // The owners returned in this block go out of scope at its end, so they release their objects
    // before the connection and the server below are taken down.
    auto [master, lookup] = qor::lookup_master(conn);
    auto [instances, status] = qor::master_instances(master.get());
    // An empty list must be present; having no list at all counts as a failure.
    if (lookup.ok() && status.ok() && instances.has_value() && instances.empty()) {
      std::puts("consumer_cxx: ok");
      rc = 0;
    } else {
      std::fprintf(stderr, "consumer_cxx: %s / %s\n", lookup.message().c_str(),
                   status.message().c_str());
    }
  }
  zc_close(conn);
  zs_server_destroy(server);
  return rc;
}

}  // namespace
#endif

int main() {
  if (_zav_get_qor_major_version() != 1 || _zav_get_qor_minor_version() != 0) {
    std::fputs("consumer_cxx: wrong version\n", stderr);
    return 1;
  }
#ifdef QOR_CONSUMER_LOOPBACK
  // Without the loopback build only linking, loading and the version numbers are checked.
  return master_instances();
#else
  std::puts("consumer_cxx: ok");
  return 0;
#endif
}
