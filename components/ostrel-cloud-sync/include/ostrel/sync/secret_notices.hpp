// The notices of requests whose body secrets a pulled change left empty, this computer not
// knowing which entry each belonged to (cloud_sync_secret_notices, one per request), and of
// texts a pulled change wrote with blanks this computer could not take back, the values
// having stayed on the computer that sent them (one per record and text, keyed apart: see
// kept_blank_key). The apply of a pulled change writes them and adds to them; the status reads
// them; the person's dismissal, a save or delete of the record on this computer, its delete
// from the cloud, or the workspace's removal drops them.
// Every failure of the SQL layer is StorageFailed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ostrel/core/domain/command.hpp"
#include "ostrel/core/sqlite.hpp"
#include "ostrel/storage/local_db.hpp"
#include "ostrel/sync/error.hpp"
#include "ostrel/sync/views.hpp"

namespace ostrel::sync::secret_notices {

// The workspace's notices, by request name, then id.
SyncResult<std::vector<SyncSecretNotice>> list(const storage::LocalDb& db, std::string_view local_workspace_id);

// Drops the request's notice; a request without one is no error.
SyncResult<void> dismiss(const storage::LocalDb& db, std::string_view local_workspace_id, std::string_view request_id);

// On the caller's transaction: the request's notice replaced by one naming `places`, or
// dropped when there are none.
SyncResult<void> set_on(core::sqlite::Connection& conn, std::string_view local_workspace_id,
                        std::string_view request_id, std::string_view request_name,
                        const std::vector<std::string>& places);

// On the caller's transaction: the request's notice naming `places` too, after the places it
// named (each once), under the request's name as given.
SyncResult<void> add_on(core::sqlite::Connection& conn, std::string_view local_workspace_id,
                        std::string_view request_id, std::string_view request_name,
                        const std::vector<std::string>& places);

// On the caller's transaction: the request's notice, if any, under the name it now has.
SyncResult<void> rename_on(core::sqlite::Connection& conn, std::string_view local_workspace_id,
                           std::string_view request_id);

// A text that the one secret rule blanks when its record leaves the computer, and that a pull
// takes back from the stored record.
enum class KeptBlankText { CollectionDescription, RequestSettings, TaskDescription, StepConfig };

// The key of a text's notice (in place of a request id): the kind of its record and the text,
// then the record's id ("apiCollection.description:ID", "apiRequest.settings:ID",
// "sshTask.description:ID", "sshTaskStep.config:ID"). Its one place is the text's name.
std::string kept_blank_key(KeptBlankText text, std::string_view record_id);

// On the caller's transaction: the text's notice, under the record's name, when the text as
// written still shows a blank (`kept`), else none.
SyncResult<void> set_kept_blank_on(core::sqlite::Connection& conn, std::string_view local_workspace_id,
                                   KeptBlankText text, std::string_view record_id, std::string_view record_name,
                                   bool kept);

// On the caller's transaction: every notice of the record dropped (a request's own and that
// of its settings; a collection's, a task's or a step's text).
SyncResult<void> clear_record_on(core::sqlite::Connection& conn, std::string_view local_workspace_id,
                                 core::domain::DomainEntityType type, std::string_view record_id);

// On the caller's transaction: whether the workspace holds a notice.
SyncResult<bool> any_on(core::sqlite::Connection& conn, std::string_view local_workspace_id);

// On the caller's transaction: every notice of the workspace dropped.
SyncResult<void> clear_workspace_on(core::sqlite::Connection& conn, std::string_view local_workspace_id);

}  // namespace ostrel::sync::secret_notices
