// The database history page's lists follow other writers' changes record by record.

import { dbSavedSqlOf, type SavedSql } from "../../native/commands/db";
import { latestChangeFirst } from "../../ui/follow-by-id";
import type { ShownList } from "../connections/follow-shown";

/** The saved SQL, the latest change first. */
export const savedSqlList: ShownList<SavedSql> = { entityTypes: ["savedSql"], readOf: dbSavedSqlOf, before: latestChangeFirst };
