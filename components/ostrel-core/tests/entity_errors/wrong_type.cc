// expect: optinal
#include "ostrel/core/record.hpp"

struct Reply {
#define OSTREL_ENTITY_MEMBERS reply
#include "wrong_type.def"
};
// Expanded after the struct is closed, since this line names Reply as a type that must already
// exist.
#define OSTREL_ENTITY_DESCRIPTION reply, Reply, "Reply", ::ostrel::core::record::Forms::Write
#include "wrong_type.def"

struct Row {
#define OSTREL_ENTITY_MEMBERS row
#include "wrong_type.def"
};
#define OSTREL_ENTITY_COPY reply, Reply, row, Row, copy_fields
#include "wrong_type.def"
