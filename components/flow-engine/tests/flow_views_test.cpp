// Every field of a flow's save through every view its line of flow.def names: the fields come
// from the walks of the lines, so a field added there is saved and read back from the stored
// definition and the list's summary without a word here, and a line that leaves the summary
// out of the definition's views (a saved value the page's list never shows) fails.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "entity_views.hpp"
#include "flow_store_support.hpp"
#include "ostrel/core/entity_columns.hpp"

namespace ostrel::core::models::flow {
// A flow's inputs and steps, changed by ostrel::testing::change_value (found by its call's
// argument-dependent lookup): the list gains an input, or a copy of its first step under an id
// of its own.
static void change_value(std::vector<FlowInputDefinition>& inputs, const std::optional<std::string>&) {
  FlowInputDefinition added;
  added.name = "added";
  inputs.push_back(std::move(added));
}
static void change_value(std::vector<FlowStep>& steps, const std::optional<std::string>&) {
  FlowStep added = steps.front();
  added.id = "added";
  added.name = "Added";
  steps.push_back(std::move(added));
}
}  // namespace ostrel::core::models::flow

namespace ostrel::flow::testing {
namespace {

using core::models::flow::FlowSummary;

// The definition's lines, each tagged when the line also names the view the value must reach.
#define OSTREL_ENTITY_WALK flow_definition, flow_definition, DefinitionInDefinition
#include "ostrel/core/entities/flow.def"
#define OSTREL_ENTITY_WALK flow_definition, flow_summary, DefinitionInSummary
#include "ostrel/core/entities/flow.def"

// What the summary holds, back in the definition the value started from.
#define OSTREL_ENTITY_COPY flow_summary, FlowSummary, flow_definition, FlowDefinition, back_to_definition
#include "ostrel/core/entities/flow.def"

constexpr auto back = [](const auto& view, auto& sent) { back_to_definition(view, sent); };

// `view` with the id and revision the store gives a new flow (its first) taken back from
// what was sent.
template <class View>
View as_sent(View view, const FlowDefinition& saved, const FlowDefinition& sent) {
  EXPECT_EQ(view.id, saved.id);
  EXPECT_EQ(view.revision, 1);
  view.id = sent.id;
  view.revision = sent.revision;
  return view;
}

using FlowViewsTest = FlowStoreTest;

// Each field of a definition in turn is changed, saved as a new flow and read back from the
// stored definition and from the list's summary (which leaves out the inputs and the steps).
// The store gives the id and the revision: the other tests change them.
TEST_F(FlowViewsTest, EveryFieldOfASaveReachesTheDefinitionAndTheSummary) {
  const FlowService flows = service();
  ostrel::testing::expect_each_field_reaches_its_views(
      ostrel::testing::FieldCases<FlowDefinition>{.base = definition("F"),
                                                  // The fixture's other workspace.
                                                  .alternatives = {{"workspace_id", "other"}},
                                                  .not_changed = {"id", "revision"}},
      [&](const FlowDefinition& sent) {
        auto saved = ostrel::testing::read_or_empty(flows.save(sent));
        EXPECT_FALSE(saved.id.empty());
        return saved;
      },
      back,
      ostrel::testing::view<DefinitionInDefinition>(
          "definition", {},
          [&](const FlowDefinition& saved, const FlowDefinition& sent) {
            return as_sent(ostrel::testing::read_or_empty(flows.get(sent.workspace_id, saved.id)), saved, sent);
          }),
      ostrel::testing::view<DefinitionInSummary>(
          "summary", {"inputs", "steps"}, [&](const FlowDefinition& saved, const FlowDefinition& sent) {
            return as_sent(ostrel::testing::listed_with_id(flows.list_summaries(sent.workspace_id), saved.id), saved,
                           sent);
          }));
}

}  // namespace
}  // namespace ostrel::flow::testing
