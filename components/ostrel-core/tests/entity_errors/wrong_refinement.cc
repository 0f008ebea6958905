// expect: left_out_when_absen
#include "ostrel/core/record.hpp"

struct Reply {
#define OSTREL_ENTITY_MEMBERS reply
#include "wrong_refinement.def"
};
#define OSTREL_ENTITY_DESCRIPTION reply, Reply, "Reply", ::ostrel::core::record::Forms::Write
#include "wrong_refinement.def"

struct Row {
#define OSTREL_ENTITY_MEMBERS row
#include "wrong_refinement.def"
};
#define OSTREL_ENTITY_COPY reply, Reply, row, Row, copy_fields
#include "wrong_refinement.def"

// A description is made where its record is used.
constexpr auto kReply = ::ostrel::core::record::description_of<Reply>();
