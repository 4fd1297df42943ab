// The operations the access tests try, each with the right it needs and how
// a refusal must look, on network/web and its instance "default". A run
// in table order succeeds step by step for a caller with every right.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "qor_client.h"
#include "rights.hpp"
#include "zavclient.h"

namespace qoraccess::testing {

struct Handles {
  zc_instance_t *web = nullptr;          // qor:/network/web
  zc_instance_t *web_default = nullptr;  // qor:/network/web:default
  zc_instance_t *master = nullptr;
};

struct Operation {
  const char *name;
  Right right;
  // How a refusal reaches the client: a DENIED record with this target, or
  // (empty) ZCE_SERVER_PRIV.
  const char *denied_target;
  // The operation the audit records; empty for one that changes nothing.
  const char *audited_as;
  std::function<zc_err_t(const Handles &, qor_QorError_t **)> run;
  // The right is held on the manager as a whole, not on network/web.
  bool on_manager = false;
};

inline void drop_statechange(zc_instance_t *, qor_StateChange_t *change, timespec, void *) {
  qor_StateChange_free(change);
}

inline const std::vector<Operation> &operations() {
  static const std::vector<Operation> table = {
      {"read a property", Right::Read, "PROPERTY", "",
       [](const Handles &h, qor_QorError_t **error) {
         qor_Property_t *prop = nullptr;
         auto status = qor_Entity_readProperty(h.web, "httpd/port", &prop, error);
         qor_Property_free(prop);
         return status;
       }},
      {"read the state", Right::Read, "NONE", "",
       [](const Handles &h, qor_QorError_t **error) {
         qor_QORState_t state = SQORS_NONE;
         return qor_Instance_get_state(h.web_default, &state, error);
       }},
      {"read the fmri", Right::Read, "", "",
       [](const Handles &h, qor_QorError_t **) {
         char *fmri = nullptr;
         auto status = qor_Entity_get_fmri(h.web_default, &fmri);
         std::free(fmri);
         return status;
       }},
      {"read the log", Right::Read, "NONE", "",
       [](const Handles &h, qor_QorError_t **error) {
         qor_LogInfo_t *log = nullptr;
         auto status = qor_Instance_getLogInfo(h.web_default, 0, &log, error);
         qor_LogInfo_free(log);
         return status;
       }},
      {"write a property", Right::Modify, "PROPERTY", "writeProperty",
       [](const Handles &h, qor_QorError_t **error) {
         const char *values[] = {"8081"};
         return qor_Entity_writeProperty(h.web, "httpd/port", SPT_COUNT, values, 1, error);
       }},
      {"create a property group", Right::Modify, "PROPERTYGROUP", "createPG",
       [](const Handles &h, qor_QorError_t **error) {
         return qor_Entity_createPG(h.web, "extra", "application", 0, error);
       }},
      // The group that says what an instance runs and as whom.
      {"create the run group", Right::Run, "PROPERTYGROUP", "createPG",
       [](const Handles &h, qor_QorError_t **error) {
         return qor_Entity_createPG(h.web, "run", "application", 0, error);
       }},
      {"revert the customisations", Right::Modify, "NONE", "deleteCust",
       [](const Handles &h, qor_QorError_t **error) {
         return qor_Entity_deleteCust(h.web, error);
       }},
      {"restart", Right::Operate, "NONE", "restart",
       [](const Handles &h, qor_QorError_t **error) {
         return qor_Instance_restart(h.web_default, error);
       }},
      {"disable for now", Right::Operate, "NONE", "disable (temporary)",
       [](const Handles &h, qor_QorError_t **error) {
         return qor_Instance_disable(h.web_default, B_TRUE, error);
       }},
      {"subscribe to state changes", Right::Read, "", "",
       [](const Handles &h, qor_QorError_t **) {
         auto status = qor_Master_subscribe_statechange(h.master, drop_statechange, nullptr);
         if (status == ZCE_OK) status = qor_Master_unsubscribe_statechange(h.master, nullptr);
         return status;
       },
       true},
  };
  return table;
}

}  // namespace qoraccess::testing
