// expect: 'replyy' is not a view
#include "ostrel/core/record.hpp"

struct Reply {
#define OSTREL_ENTITY_MEMBERS reply
#include "misspelt_field_view.def"
};
#define OSTREL_ENTITY_DESCRIPTION reply, Reply, "Reply", ::ostrel::core::record::Forms::Write
#include "misspelt_field_view.def"

struct Row {
#define OSTREL_ENTITY_MEMBERS row
#include "misspelt_field_view.def"
};
// The copy comes after both structs because its line names Reply and Row, so each must already be
// defined at this point.
#define OSTREL_ENTITY_COPY reply, Reply, row, Row, copy_fields
#include "misspelt_field_view.def"
