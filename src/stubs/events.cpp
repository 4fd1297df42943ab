// Master events. A subscription hands the runtime a trampoline and a small
// wrapper holding the caller's callback and argument; the runtime holds the
// only reference to the wrapper until it hands it back at unsubscription.
#include <cstdlib>
#include <cstring>

#include "common/export.h"
#include "frame/record_schema.h"
#include "qor_client.h"
#include "zavclient.h"

namespace {

struct cb_wrapper_t {
  void *callback;
  void *arg;
};

template <class Callback>
void *callback_to_pointer(Callback callback) {
  static_assert(sizeof(Callback) == sizeof(void *));
  void *pointer = nullptr;
  std::memcpy(&pointer, &callback, sizeof pointer);
  return pointer;
}

template <class Callback>
Callback pointer_to_callback(void *pointer) {
  Callback callback = nullptr;
  std::memcpy(&callback, &pointer, sizeof pointer);
  return callback;
}

// Converts one event payload into a fresh record for the callback, which
// owns it from then on. An event that cannot be converted is dropped; the
// subscription stays. Entered by the runtime on its delivery thread with none
// of its locks held, so the callback may call back into it (docs/threads.md).
template <class R, class Callback>
void deliver(zc_instance_t *handle, struct timespec time, evx_data_t *payload, void *wrapper) {
  // Read the wrapper before the callback runs: the callback may unsubscribe,
  // which frees the wrapper.
  const auto *subscription = static_cast<const cb_wrapper_t *>(wrapper);
  const Callback callback = pointer_to_callback<Callback>(subscription->callback);
  void *const arg = subscription->arg;

  R *record = qor::marshal::new_record<R>(payload, handle);
  if (record == nullptr) {
    evx_data_free(payload);
    return;
  }
  callback(handle, record, time, arg);
  evx_data_free(payload);
}

void qor_Master_statechange_cb_int(zc_instance_t *handle, struct timespec time, evx_data_t *payload,
                                   void *wrapper) {
  deliver<qor_StateChange_t, qor_Master_statechange_cb_f>(handle, time, payload, wrapper);
}
void qor_Master_additions_cb_int(zc_instance_t *handle, struct timespec time, evx_data_t *payload,
                                 void *wrapper) {
  deliver<qor_Addition_t, qor_Master_additions_cb_f>(handle, time, payload, wrapper);
}
void qor_Master_removals_cb_int(zc_instance_t *handle, struct timespec time, evx_data_t *payload,
                                void *wrapper) {
  deliver<qor_Removal_t, qor_Master_removals_cb_f>(handle, time, payload, wrapper);
}

template <class Callback>
zc_err_t subscribe(zc_instance_t *handle, const char *event, zc_event_callback_f trampoline,
                   Callback callback, void *arg) {
  auto *wrapper = static_cast<cb_wrapper_t *>(std::calloc(1, sizeof(cb_wrapper_t)));
  if (wrapper == nullptr) {
    return ZCE_CLIENT_NOMEM;
  }
  wrapper->callback = callback_to_pointer(callback);
  wrapper->arg = arg;
  const zc_err_t status = zc_subscribe(handle, event, trampoline, wrapper, nullptr);
  if (status != ZCE_OK) {
    // The runtime keeps no reference to the argument of a failed
    // subscription; without this every failed subscribe would leak.
    std::free(wrapper);
  }
  return status;
}

zc_err_t unsubscribe(zc_instance_t *handle, const char *event, void **arg) {
  void *wrapper = nullptr;
  const zc_err_t status = zc_unsubscribe(handle, event, &wrapper, nullptr);
  if (status != ZCE_OK) {
    return status;
  }
  auto *subscription = static_cast<cb_wrapper_t *>(wrapper);
  if (arg != nullptr) {
    *arg = subscription != nullptr ? subscription->arg : nullptr;
  }
  std::free(subscription);
  return ZCE_OK;
}

}  // namespace

#define QOR_DEFINE_EVENT(EVENT)                                                           \
  QOR_EXPORT zc_err_t qor_Master_subscribe_##EVENT(                                       \
      zc_instance_t *handle, qor_Master_##EVENT##_cb_f callback, void *arg) {             \
    return subscribe(handle, #EVENT, qor_Master_##EVENT##_cb_int, callback, arg);         \
  }                                                                                       \
  QOR_EXPORT zc_err_t qor_Master_unsubscribe_##EVENT(zc_instance_t *handle, void **arg) { \
    return unsubscribe(handle, #EVENT, arg);                                              \
  }

QOR_DEFINE_EVENT(statechange)
QOR_DEFINE_EVENT(additions)
QOR_DEFINE_EVENT(removals)
