// The change path: a method that changes the repository runs in a batch of
// the group commit (group_commit.hpp), as its caller, with its audit rows in
// the same savepoint; it is answered once its batch is committed and
// published.

#include "manager_impl.hpp"

namespace qormgr {

void Manager::Impl::change(zs_object_t *object, const std::string &method, const Args &args,
                           const qoraccess::Member &member, const qormgr::Request &request,
                           evx_data_t **result) {
  // Taken on the writer's thread: the batch may run on another writer's.
  const auto who = caller();
  const auto limit = current_access()->policy()->audit_limit();
  const auto described = qormgr::describe_change(member, request);
  const auto key = key_of(object);
  const auto action = action_of(method, args);
  Data answer;
  std::vector<qormgr::AuditTrim> trimmed;
  GroupCommit::Change change;
  change.relaxed =
      action && Repository::changes_running_state_only(action->action, action->temporary);
  change.run = [&] {
    qormgr::CallerScope as_caller(who);
    Data out;
    trimmed = qormgr::run_audited(repository, *who, described, limit,
                                  [&] { out = call(*model_for(&key), object, method, args); });
    answer = std::move(out);
  };
  change.committed = [&] {
    report(trimmed, limit);
    // The supervisor acts on what the repository committed.
    if (action && supervision) supervision->act(key, action->action, action->immediate);
  };
  commits.submit(change);
  *result = answer.release();
}

Manager::CommitCounts Manager::commit_counts() const {
  const auto counts = impl_->commits.counts();
  return {counts.commits, counts.changes, counts.waiting};
}

}  // namespace qormgr
