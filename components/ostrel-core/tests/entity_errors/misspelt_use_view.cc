// expect: 'replly' is not a view
#include "ostrel/core/record.hpp"

struct Reply {
#define OSTREL_ENTITY_MEMBERS replly
#include "misspelt_field_view.def"
};
constexpr std::string_view kColumns =
#define OSTREL_ENTITY_COLUMNS row, kind_column, "c.", "sub."
#include "wrong_refinement.def"
    ;
