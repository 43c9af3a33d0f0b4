/*
 * Tests the event and event handler records: their table and column metadata, the JSON form of
 * `EventSchema` and `EventHandlerSchema`, and the conversions between those forms and the stored
 * `Event` and `EventHandler` rows. `FromEntity` parses each row's `Settings` text into JSON and
 * recurses into the handlers and a linked event, wrapping each failure with its field and index.
 * `ToEntity` serialises `settings` back and returns a row without handler lists. The tests compare
 * exact encoded text and failure prefixes.
 */
#include "kit/entitys/event.h"

#include <gtest/gtest.h>

#include "entitys_test_util.h"

namespace ke = kit::entitys;
using nlohmann::json;

namespace {

using entitys_test::StartsWith;

// The text of the EntityError that f throws.
template <class F>
std::string EntityFailureText(F&& f) {
  // Only EntityError is caught; any other exception escapes and fails the test.
  try {
    f();
  } catch (const ke::EntityError& e) {
    return e.what();
  }
  return "<no EntityError>";
}

// Builds a handler row tied to event e1 with a name derived from the id, so tests vary only the id
// and the stored settings text.
ke::EventHandler Handler(std::string id, std::optional<std::string> settings) {
  ke::EventHandler h;
  h.ID = std::move(id);
  h.Name = "h-" + h.ID;
  h.Settings = std::move(settings);
  h.Type = "script";
  h.EventID = "e1";
  return h;
}

TEST(EntitysEvent, ColumnTables) {
  EXPECT_EQ(ke::CheckTable<ke::Event>(), std::vector<std::string>{});
  EXPECT_EQ(ke::CheckTable<ke::EventHandler>(), std::vector<std::string>{});
  EXPECT_EQ(ke::Event::TableName(), "event");
  EXPECT_EQ(ke::EventHandler::TableName(), "event_handler");
  // Columns are looked up by member name; the column name, size and index come back from the
  // table, and the Event link has no stored column.
  const ke::Column* name = ke::EventHandler::Columns().FindField("Name");
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(name->name, "handlername");
  EXPECT_EQ(name->size, 100);
  EXPECT_TRUE(name->unique_index());
  EXPECT_FALSE(ke::EventHandler::Columns().FindField("Event")->stored());
}

TEST(EntitysEvent, GoldenForms) {
  ke::EventSchema nearly;
  nearly.id = "e1";
  nearly.settings = json::object();
  // Empty settings and an empty handler list are omitted, leaving only the id.
  EXPECT_EQ(ke::EncodeJSON(nearly), R"({"id":"e1"})");

  ke::Event row;
  row.ID = "e1";
  row.Name = "超温";
  // The stored settings text is unsorted, but the encoded form sorts its keys and escapes < and >;
  // h2's null settings produce no settings key at all.
  row.Settings = R"({"b":1,"a":"<x>"})";
  row.Type = "warning";
  row.Handlers = {Handler("h1", R"({"n":2})"), Handler("h2", std::nullopt)};
  row.Handlers[0].Event = std::make_shared<ke::Event>();
  row.Handlers[0].Event->ID = "e1";
  row.HandlersIds = {"h1", "h2"};
  ke::EventSchema full;
  full.FromEntity(&row);
  EXPECT_EQ(ke::EncodeJSON(full),
            R"({"id":"e1","name":"超温","settings":{"a":"\u003cx\u003e","b":1},"type":"warning",)"
            R"("handlers":[{"id":"h1","handlername":"h-h1","settings":{"n":2},"type":"script",)"
            R"("event":{"id":"e1"}},{"id":"h2","handlername":"h-h2","type":"script"}],)"
            R"("handlersIds":["h1","h2"]})");
}

TEST(EntitysEvent, DecodesPlatformJsonRecursively) {
  // Keys match regardless of case at every depth, unknown keys are skipped, and a handler's event
  // is decoded with its own handlers.
  const std::string platform =
      R"({"Id":"e1","NAME":"n","Settings":{"k":[1,2]},"other":true,"Handlers":[{"ID":"h1",)"
      R"("HandlerName":"x","Event":{"id":"e1","handlers":[{"id":"h9"}]},"zzz":1}],"handlersids":["h1"]})";
  ke::EventSchema e;
  ke::DecodeJSON(platform, e);
  ASSERT_EQ(e.handlers.size(), 1u);
  ASSERT_TRUE(e.handlers[0].event);
  ASSERT_EQ(e.handlers[0].event->handlers.size(), 1u);
  // Numbers inside settings decode as doubles yet re-encode as 1 and 2.
  EXPECT_TRUE(e.settings["k"][0].is_number_float());
  EXPECT_EQ(ke::EncodeJSON(e),
            R"({"id":"e1","name":"n","settings":{"k":[1,2]},"handlers":[{"id":"h1","handlername":"x",)"
            R"("event":{"id":"e1","handlers":[{"id":"h9"}]}}],"handlersIds":["h1"]})");
}

TEST(EntitysEvent, ToEntity) {
  ke::EventSchema e;
  e.id = "e1";
  e.name = "n";
  e.settings = json::object();
  e.handlers.resize(1);
  e.handlersIds = {"h1"};
  // A present empty settings object is stored as {}, Type stays unset, and the row gets no
  // handlers or handler ids from the form.
  ke::Event r = e.ToEntity();
  EXPECT_EQ(r.Settings, "{}");  // an empty object is stored
  EXPECT_FALSE(r.Type);
  EXPECT_TRUE(r.Handlers.empty());
  EXPECT_TRUE(r.HandlersIds.empty());
  e.settings = json();
  EXPECT_FALSE(e.ToEntity().Settings);
  // NaN cannot be written as JSON, so encoding settings fails with the schema and field names in
  // front.
  e.settings = json{{"x", std::nan("")}};
  EXPECT_TRUE(StartsWith(EntityFailureText([&] { e.ToEntity(); }), "eventSchema field settings err, json: "));

  ke::EventHandlerSchema h;
  h.settings = json::object();
  // Unlike EventSchema, a handler's empty settings object is stored as unset.
  EXPECT_FALSE(h.ToEntity().Settings);  // an empty object is not stored
  h.settings = json{{"a", 1}};
  EXPECT_EQ(h.ToEntity().Settings, R"({"a":1})");
  h.settings = json{{"a", std::nan("")}};
  EXPECT_TRUE(StartsWith(EntityFailureText([&] { h.ToEntity(); }),
                         "eventHandlerSchema field Settings err, json: "));
  h.settings = json();
  // A linked event contributes only its id as EventID; its other members are not used, and an
  // empty id gives an empty EventID.
  h.event = std::make_shared<ke::EventSchema>();
  EXPECT_EQ(h.ToEntity().EventID, "");
  h.event->id = "e7";
  h.event->name = "ignored";
  EXPECT_EQ(h.ToEntity().EventID, "e7");
}

TEST(EntitysEvent, FromEntity) {
  // A null row fails with the record name followed by is nil.
  EXPECT_EQ(EntityFailureText([] { ke::EventSchema().FromEntity(nullptr); }), "event is nil");
  EXPECT_EQ(EntityFailureText([] { ke::EventHandlerSchema().FromEntity(nullptr); }), "eventHandler is nil");

  ke::Event ids_only;
  ids_only.HandlersIds = {"h1"};
  ke::EventSchema form;
  form.FromEntity(&ids_only);
  // With no Handlers rows, the form's handlersIds stays empty even though the row lists ids.
  EXPECT_TRUE(form.handlersIds.empty());

  struct Case {
    std::optional<std::string> settings;
    std::string prefix;  // empty: no failure
  };
  // Settings text must be absent or a JSON object: empty text, an array and truncated JSON all
  // fail.
  const Case cases[] = {
      {std::nullopt, ""},
      {R"({"a":1})", ""},
      {"", "eventHandler field settings err, "},
      {"[1]", "eventHandler field settings err, "},
      {"{", "eventHandler field settings err, "},
  };
  for (const auto& c : cases) {
    ke::EventHandler h = Handler("h1", c.settings);
    // A case without a prefix must throw no EntityError; otherwise the text must start with the
    // prefix.
    std::string text = EntityFailureText([&] { ke::EventHandlerSchema().FromEntity(&h); });
    if (c.prefix.empty())
      EXPECT_EQ(text, "<no EntityError>") << c.settings.value_or("NULL");
    else
      EXPECT_TRUE(StartsWith(text, c.prefix)) << text;
  }

  ke::Event bad;
  bad.Settings = "";
  EXPECT_TRUE(StartsWith(EntityFailureText([&] { ke::EventSchema().FromEntity(&bad); }),
                         "event field settings err, "));

  // The second handler fails: its position and its own failure text.
  ke::Event ev;
  // The first handler is valid, so the failure comes from the second: index [1] and the event
  // prefix wrap the handler's own failure text unchanged.
  ev.Handlers = {Handler("h1", std::nullopt), Handler("h2", "")};
  std::string inner = EntityFailureText([&] { ke::EventHandlerSchema().FromEntity(&ev.Handlers[1]); });
  EXPECT_EQ(EntityFailureText([&] { ke::EventSchema().FromEntity(&ev); }),
            "event field handlers index [1] err, " + inner);

  ke::EventHandler h = Handler("h1", std::nullopt);
  // A bad linked event nests its failure under the handler's event field.
  h.Event = std::make_shared<ke::Event>(bad);
  EXPECT_TRUE(StartsWith(EntityFailureText([&] { ke::EventHandlerSchema().FromEntity(&h); }),
                         "eventHandler field event err, event field settings err, "));
}

TEST(EntitysEvent, RoundTrips) {
  ke::Event e;
  e.ID = "e1";
  e.Name = "n";
  e.Settings = R"({"a":[1,"x"],"b":{"c":null}})";
  e.Type = "t";
  ke::EventSchema ef;
  ef.FromEntity(&e);
  // Row to form and back reproduces the row's encoding, including the null nested in settings.
  EXPECT_EQ(ke::EncodeJSON(ef.ToEntity()), ke::EncodeJSON(e));

  ke::EventHandler h = Handler("h1", R"({"a":0.5})");
  h.Event = std::make_shared<ke::Event>(e);
  ke::EventHandlerSchema hf;
  hf.FromEntity(&h);
  ke::EventHandler back = hf.ToEntity();
  EXPECT_FALSE(back.Event);  // the slot is the loader's business
  h.Event.reset();
  // Once h.Event is cleared, the handler's other members must match after the round trip.
  EXPECT_EQ(ke::EncodeJSON(back), ke::EncodeJSON(h));
}

}  // namespace
