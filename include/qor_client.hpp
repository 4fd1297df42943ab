/**
 * @file qor_client.hpp
 * @brief Optional C++ layer over qor_client.h (C++17 or later).
 *
 * Header-only: everything here is inline and adds nothing to the library's
 * interface. Every one of the library's functions is reachable: each stub
 * has a typed function here (qor_client_calls.hpp), every result has an
 * owner that calls the right release function, a status and the server's
 * error record travel as one value, and event callbacks are any callable.
 *
 *   auto [conn, connected] = qor::connect("unix:/run/qor/qord.sock");
 *   auto [inst, found] = qor::lookup_instance(conn.get(), "network/web", "default");
 *   auto [props, status] = qor::read_properties(inst.get());
 *   if (!status) {
 *     std::fprintf(stderr, "%s\n", status.message().c_str());
 *   }
 *   for (const qor_Property_t &prop : props) { ... }
 *
 *   auto [master, ok] = qor::lookup_master(conn.get());
 *   auto [sub, subscribed] = qor::subscribe_statechange(
 *       master.get(), [](qor::StateChange event, struct timespec) { ... });
 *
 * Any stub with an error out can also be called through qor::call, which
 * supplies that out and returns a qor::Status; qor::out adapts an owner to a
 * C out parameter, and an array owner's out()/out_count() pair receives a
 * counted result:
 *
 *   qor::PropertyArray props;
 *   qor::Status status = qor::call(qor_Entity_readProperties, handle, nullptr, 0,
 *                                  props.out(), props.out_count());
 *
 * Owners: qor::RecordPtr (qor::Property, qor::QorError, ... one per record,
 * releasing with `qor_<Type>_free`), qor::RecordArray (qor::PropertyArray, ...
 * releasing with `qor_<Type>_array_free` and the count), qor::StringVector
 * (string_array_free), qor::NameVector (zc_names_free), qor::String (free),
 * qor::Handle (zc_instance_rele), qor::Connection (zc_close) and
 * qor::Subscription (unsubscribes, then destroys the callable).
 *
 * Strings go in as qor::Text: a `const char *` (null where the member takes
 * none), a `std::string` (no copy) or a `std::string_view` (copied once, for
 * its terminating NUL). A list of strings goes in as qor::TextList, from an
 * initializer list or any range of strings; a default qor::TextList is null.
 *
 * Threads: the functions may be called from any thread, as far as the client
 * runtime allows calls on one connection and handle to overlap; the library
 * keeps no state. An owner is one object, like std::unique_ptr: share it
 * between threads only with a lock of your own. Event callables run on the
 * runtime's delivery thread (in some runtimes several at once), concurrently
 * with the caller's threads, so what they touch needs its own
 * synchronisation. When a Subscription is destroyed or reset, its callable
 * has returned and is never called again; that may be done from inside the
 * callable itself. A callable must not throw: an exception ends the program
 * (std::terminate), as nothing can carry it across the runtime's C frames.
 */
#ifndef QOR_CLIENT_HPP
#define QOR_CLIENT_HPP

#include <cstddef>
#include <cstdlib>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qor_client.h"

namespace qor {

// ---------------------------------------------------------------------------
// Release functions, per record type.
// ---------------------------------------------------------------------------

template <class R>
struct record_release;  // ::one(R *) frees a record from a stub

template <class R>
struct array_release;  // ::block(R *, int) frees a record array from a stub

#define QOR_HPP_RECORD(T)                                                     \
  template <>                                                                 \
  struct record_release<qor_##T##_t> {                                        \
    static void one(qor_##T##_t *record) noexcept { qor_##T##_free(record); } \
  };
#define QOR_HPP_ARRAY(T)                                          \
  template <>                                                     \
  struct array_release<qor_##T##_t> {                             \
    static void block(qor_##T##_t *records, int count) noexcept { \
      qor_##T##_array_free(records, count);                       \
    }                                                             \
  };

QOR_HPP_RECORD(Dependency)
QOR_HPP_RECORD(Property)
QOR_HPP_RECORD(Manpage)
QOR_HPP_RECORD(Doclink)
QOR_HPP_RECORD(PropertyGroup)
QOR_HPP_RECORD(PGTemplate)
QOR_HPP_RECORD(PropTemplate)
QOR_HPP_RECORD(PropChange)
QOR_HPP_RECORD(Decoration)
QOR_HPP_RECORD(QorError)
QOR_HPP_RECORD(ExtendedState)
QOR_HPP_RECORD(LogInfo)
QOR_HPP_RECORD(StructService)
QOR_HPP_RECORD(StructInstance)
QOR_HPP_RECORD(StateChange)
QOR_HPP_RECORD(Addition)
QOR_HPP_RECORD(Removal)

QOR_HPP_ARRAY(Dependency)
QOR_HPP_ARRAY(Manpage)
QOR_HPP_ARRAY(Doclink)
QOR_HPP_ARRAY(PropertyGroup)
QOR_HPP_ARRAY(Decoration)
QOR_HPP_ARRAY(Property)
QOR_HPP_ARRAY(PGTemplate)
QOR_HPP_ARRAY(PropTemplate)
QOR_HPP_ARRAY(PropChange)
QOR_HPP_ARRAY(StructService)
QOR_HPP_ARRAY(StructInstance)

#undef QOR_HPP_RECORD
#undef QOR_HPP_ARRAY

// ---------------------------------------------------------------------------
// Single owners.
// ---------------------------------------------------------------------------

template <class R>
struct RecordDeleter {
  void operator()(R *record) const noexcept { record_release<R>::one(record); }
};
template <class R>
using RecordPtr = std::unique_ptr<R, RecordDeleter<R>>;

using Dependency = RecordPtr<qor_Dependency_t>;
using Property = RecordPtr<qor_Property_t>;
using Manpage = RecordPtr<qor_Manpage_t>;
using Doclink = RecordPtr<qor_Doclink_t>;
using PropertyGroup = RecordPtr<qor_PropertyGroup_t>;
using PGTemplate = RecordPtr<qor_PGTemplate_t>;
using PropTemplate = RecordPtr<qor_PropTemplate_t>;
using PropChange = RecordPtr<qor_PropChange_t>;
using Decoration = RecordPtr<qor_Decoration_t>;
using QorError = RecordPtr<qor_QorError_t>;
using ExtendedState = RecordPtr<qor_ExtendedState_t>;
using LogInfo = RecordPtr<qor_LogInfo_t>;
using StructService = RecordPtr<qor_StructService_t>;
using StructInstance = RecordPtr<qor_StructInstance_t>;
using StateChange = RecordPtr<qor_StateChange_t>;
using Addition = RecordPtr<qor_Addition_t>;
using Removal = RecordPtr<qor_Removal_t>;

struct FreeDeleter {
  void operator()(char *text) const noexcept { std::free(text); }
};
// A string handed out by a stub (released with free()).
using String = std::unique_ptr<char, FreeDeleter>;

struct HandleDeleter {
  void operator()(zc_instance_t *handle) const noexcept { zc_instance_rele(handle); }
};
// A remote-object handle from a lookup (released with zc_instance_rele).
using Handle = std::unique_ptr<zc_instance_t, HandleDeleter>;

struct ConnectionDeleter {
  void operator()(zc_conn_t *conn) const noexcept { zc_close(conn); }
};
// A connection (closed with zc_close). Release its handles and end its
// subscriptions first: declare the Connection before them.
using Connection = std::unique_ptr<zc_conn_t, ConnectionDeleter>;

// The text of a string a stub handed out, or an empty view for none.
inline std::string_view view(const String &text) noexcept {
  return text != nullptr ? std::string_view(text.get()) : std::string_view();
}

/// Adapts a std::unique_ptr to a C out parameter: the pointer the call stores
/// is taken over when the full expression ends. The owner is emptied first,
/// so a failed call leaves it empty.
template <class Owner>
class OutPtr {
 public:
  using pointer = typename Owner::pointer;
  explicit OutPtr(Owner &owner) noexcept : owner_(owner) { owner_.reset(); }
  ~OutPtr() { owner_.reset(stored_); }
  OutPtr(const OutPtr &) = delete;
  OutPtr &operator=(const OutPtr &) = delete;
  operator pointer *() noexcept { return &stored_; }

 private:
  Owner &owner_;
  pointer stored_ = nullptr;
};

template <class T, class D>
OutPtr<std::unique_ptr<T, D>> out(std::unique_ptr<T, D> &owner) noexcept {
  return OutPtr<std::unique_ptr<T, D>>(owner);
}

// ---------------------------------------------------------------------------
// Counted arrays: a block and its count, released together.
// ---------------------------------------------------------------------------

/// A block and its count from a stub, released together with `Release`;
/// a contiguous range of `T`.
template <class T, void (*Release)(T *, int)>
class CountedArray {
 public:
  using value_type = T;
  using size_type = std::size_t;
  using iterator = T *;
  using const_iterator = const T *;

  CountedArray() noexcept = default;
  // Takes over a block and its count as a stub handed them out.
  CountedArray(T *block, int count) noexcept
      : block_(block), count_(block != nullptr ? count : 0) {}
  CountedArray(CountedArray &&other) noexcept
      : block_(std::exchange(other.block_, nullptr)), count_(std::exchange(other.count_, 0)) {}
  CountedArray &operator=(CountedArray &&other) noexcept {
    if (this != &other) {
      reset();
      block_ = std::exchange(other.block_, nullptr);
      count_ = std::exchange(other.count_, 0);
    }
    return *this;
  }
  CountedArray(const CountedArray &) = delete;
  CountedArray &operator=(const CountedArray &) = delete;
  ~CountedArray() { reset(); }

  // Out parameters for a stub: out() empties the owner and returns the block
  // slot, out_count() the count slot. Stubs store the count only on success,
  // and the block stays null on failure, so a failed call leaves it empty.
  T **out() noexcept {
    reset();
    return &block_;
  }
  int *out_count() noexcept { return &count_; }

  void reset() noexcept {
    if (block_ != nullptr) {
      Release(block_, count_);
    }
    block_ = nullptr;
    count_ = 0;
  }
  // Gives the block up; the caller releases it with its count.
  std::pair<T *, int> release() noexcept {
    return {std::exchange(block_, nullptr), std::exchange(count_, 0)};
  }

  // A stub's empty result is a block with count 0: has_value() is true, empty() too.
  bool has_value() const noexcept { return block_ != nullptr; }
  bool empty() const noexcept { return size() == 0; }
  size_type size() const noexcept { return block_ != nullptr ? static_cast<size_type>(count_) : 0; }
  int count() const noexcept { return static_cast<int>(size()); }
  T *data() noexcept { return block_; }
  const T *data() const noexcept { return block_; }
  T &operator[](size_type index) noexcept { return block_[index]; }
  const T &operator[](size_type index) const noexcept { return block_[index]; }
  iterator begin() noexcept { return block_; }
  iterator end() noexcept { return block_ + size(); }
  const_iterator begin() const noexcept { return block_; }
  const_iterator end() const noexcept { return block_ + size(); }

 private:
  T *block_ = nullptr;
  int count_ = 0;
};

template <class R>
using RecordArray = CountedArray<R, &array_release<R>::block>;

using DependencyArray = RecordArray<qor_Dependency_t>;
using ManpageArray = RecordArray<qor_Manpage_t>;
using DoclinkArray = RecordArray<qor_Doclink_t>;
using PropertyGroupArray = RecordArray<qor_PropertyGroup_t>;
using DecorationArray = RecordArray<qor_Decoration_t>;
using PropertyArray = RecordArray<qor_Property_t>;
using PGTemplateArray = RecordArray<qor_PGTemplate_t>;
using PropTemplateArray = RecordArray<qor_PropTemplate_t>;
using PropChangeArray = RecordArray<qor_PropChange_t>;
using StructServiceArray = RecordArray<qor_StructService_t>;
using StructInstanceArray = RecordArray<qor_StructInstance_t>;

// A string vector (string_array_free) and the names of a listing (zc_names_free).
using StringVector = CountedArray<char *, &string_array_free>;
using NameVector = CountedArray<evx_name_t *, &zc_names_free>;

// ---------------------------------------------------------------------------
// Status: a stub's result code with the server's error record, if any.
// ---------------------------------------------------------------------------

// The enumerator name of a status ("ZCE_SERVER_NOTFOUND"), or "unknown status".
inline const char *status_name(zc_err_t code) noexcept {
  switch (code) {
    case ZCE_OK:
      return "ZCE_OK";
    case ZCE_SERVER_OBJECT:
      return "ZCE_SERVER_OBJECT";
    case ZCE_SERVER_NOMEM:
      return "ZCE_SERVER_NOMEM";
    case ZCE_SERVER_NOTFOUND:
      return "ZCE_SERVER_NOTFOUND";
    case ZCE_SERVER_PRIV:
      return "ZCE_SERVER_PRIV";
    case ZCE_SERVER_SYSTEM:
      return "ZCE_SERVER_SYSTEM";
    case ZCE_SERVER_EXISTS:
      return "ZCE_SERVER_EXISTS";
    case ZCE_SERVER_MISMATCH:
      return "ZCE_SERVER_MISMATCH";
    case ZCE_SERVER_ILLEGAL:
      return "ZCE_SERVER_ILLEGAL";
    case ZCE_CLIENT_NOMEM:
      return "ZCE_CLIENT_NOMEM";
    case ZCE_CLIENT_NOTFOUND:
      return "ZCE_CLIENT_NOTFOUND";
    case ZCE_CLIENT_SYSTEM:
      return "ZCE_CLIENT_SYSTEM";
    case ZCE_CLIENT_MISMATCH:
      return "ZCE_CLIENT_MISMATCH";
    case ZCE_CLIENT_CONNERR:
      return "ZCE_CLIENT_CONNERR";
  }
  return "unknown status";
}

// The enumerator name of a server error code ("SEC_NOTFOUND"), or "unknown error".
inline const char *error_code_name(qor_ErrorCode_t code) noexcept {
  switch (code) {
    case SEC_INTERNAL:
      return "SEC_INTERNAL";
    case SEC_DENIED:
      return "SEC_DENIED";
    case SEC_READONLY:
      return "SEC_READONLY";
    case SEC_NOTFOUND:
      return "SEC_NOTFOUND";
    case SEC_EXISTS:
      return "SEC_EXISTS";
    case SEC_BADVALUE:
      return "SEC_BADVALUE";
    case SEC_BADSTATE:
      return "SEC_BADSTATE";
    case SEC_INVALID:
      return "SEC_INVALID";
  }
  return "unknown error";
}

/// A stub's status with the server's error record, if any.
class [[nodiscard]] Status {
 public:
  Status() noexcept = default;
  explicit Status(zc_err_t code, QorError error = nullptr) noexcept
      : code_(code), error_(std::move(error)) {}

  zc_err_t code() const noexcept { return code_; }
  bool ok() const noexcept { return code_ == ZCE_OK; }
  explicit operator bool() const noexcept { return ok(); }
  // The server's error record: non-null only with ZCE_SERVER_OBJECT.
  const qor_QorError_t *error() const noexcept { return error_.get(); }
  QorError take_error() noexcept { return std::move(error_); }

  // "ZCE_SERVER_NOTFOUND", or for an error object
  // "ZCE_SERVER_OBJECT: SEC_NOTFOUND: <message> [<aux>]".
  std::string message() const {
    std::string text = status_name(code_);
    if (error_ != nullptr) {
      text += ": ";
      text += error_code_name(error_->sqe_error);
      if (error_->sqe_message != nullptr) {
        text += ": ";
        text += error_->sqe_message;
      }
      if (error_->sqe_aux != nullptr) {
        text += " [";
        text += error_->sqe_aux;
        text += "]";
      }
    }
    return text;
  }

 private:
  zc_err_t code_ = ZCE_OK;
  QorError error_;
};

/// A value and the status of the call that produced it; the value is empty
/// unless the status is ok. Works with structured bindings:
/// `auto [props, status] = qor::read_properties(handle);`
template <class T>
struct [[nodiscard]] Result {
  T value{};
  Status status;

  bool ok() const noexcept { return status.ok(); }
  explicit operator bool() const noexcept { return ok(); }
};

/// Calls a stub whose last parameter is its error out, supplying that out.
/// @param stub  Any qor_* function whose last parameter is `qor_QorError_t **`.
/// @param args  Its other arguments, in order.
/// @return The stub's status, with the error record after ZCE_SERVER_OBJECT.
template <class... Params, class... Args>
Status call(zc_err_t (*stub)(Params...), Args &&...args) {
  QorError error;
  const zc_err_t code = stub(std::forward<Args>(args)..., out(error));
  return Status(code, std::move(error));
}

// ---------------------------------------------------------------------------
// Arguments: strings and lists of strings.
// ---------------------------------------------------------------------------

/// A string argument: borrows a `const char *` (null allowed where the member
/// takes none) or a std::string, copies a std::string_view to add its NUL.
/// Made where the call is written and gone when it returns.
class Text {
 public:
  Text(const char *text) noexcept : text_(text) {}                    // NOLINT: implicit on purpose
  Text(std::nullptr_t) noexcept {}                                    // NOLINT
  Text(const std::string &text) noexcept : text_(text.c_str()) {}     // NOLINT
  Text(std::string_view text) : copy_(text), text_(copy_.c_str()) {}  // NOLINT
  Text(const Text &) = delete;
  Text &operator=(const Text &) = delete;

  const char *c_str() const noexcept { return text_; }

 private:
  std::string copy_;
  const char *text_ = nullptr;
};

/// A list of strings argument (a `const char **` and its count). Default:
/// null, where the member takes "none given" (every property group); from a
/// list or a range, even an empty one, an array of exactly those strings.
class TextList {
 public:
  TextList() noexcept = default;
  TextList(std::initializer_list<std::string_view> texts) { assign(texts.begin(), texts.end()); }
  template <class Range, class = decltype(std::begin(std::declval<const Range &>())),
            class = std::enable_if_t<!std::is_convertible_v<const Range &, std::string_view>>>
  TextList(const Range &texts) {  // NOLINT: implicit on purpose
    assign(std::begin(texts), std::end(texts));
  }
  TextList(const TextList &) = delete;
  TextList &operator=(const TextList &) = delete;

  // Null for the default list, else the array of the strings (an empty
  // list too is a pointer, where an empty vector's data() may be null).
  const char **data() noexcept {
    return null_ ? nullptr : pointers_.empty() ? &none_ : pointers_.data();
  }
  int count() const noexcept { return static_cast<int>(pointers_.size()); }

 private:
  template <class Iterator>
  void assign(Iterator first, Iterator last) {
    null_ = false;
    for (; first != last; ++first) {
      copies_.emplace_back(std::string_view(*first));
    }
    for (const std::string &copy : copies_) {
      pointers_.push_back(copy.c_str());
    }
  }

  bool null_ = true;
  const char *none_ = nullptr;
  std::vector<std::string> copies_;
  std::vector<const char *> pointers_;
};

constexpr boolean_t to_boolean(bool value) noexcept {
  return value ? B_TRUE : B_FALSE;
}

}  // namespace qor

// A typed function for every stub, connections and subscriptions.
#include "qor_client_calls.hpp"  // IWYU pragma: export

#endif /* QOR_CLIENT_HPP */
