// Load-time registration of the module's interfaces and the version entry
// points.
#include "common/export.h"
#include "frame/schema.h"
#include "qor_client.h"
#include "zavclient.h"

namespace {

// Runs when the library is loaded, before any exported function can be
// called. The registrations' results are not examined: a runtime that
// refuses an interface answers every later call on it with its own status.
__attribute__((constructor)) void qor_init() {
  zc_interface_register(&client_interface_Entity);
  zc_interface_register(&client_interface_Service);
  zc_interface_register(&client_interface_Instance);
  zc_interface_register(&client_interface_Master);
}

}  // namespace

QOR_EXPORT int _zav_get_qor_major_version(void) {
  return client_interface_Entity.ao_versions[0].av_major;
}

QOR_EXPORT int _zav_get_qor_minor_version(void) {
  return client_interface_Entity.ao_versions[0].av_minor;
}
