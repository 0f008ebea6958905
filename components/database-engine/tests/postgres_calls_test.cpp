#include <gtest/gtest.h>

#include "drivers/postgres_calls.hpp"

namespace ostrel::db::postgres_calls {
namespace {

TEST(PostgresCallVerdicts, BuiltInsOnlyAndNeverTheDenied) {
  struct Case {
    std::uint32_t oid;
    std::string_view name;
    char volatility;
    bool free;
  };
  const Case cases[] = {
      {870, "lower", 'i', true},
      {2311, "md5", 'i', true},
      {1299, "now", 's', true},
      {1598, "random", 'v', true},
      {2022, "pg_stat_get_activity", 's', true},
      // Volatile and not known to only read.
      {3, "nextval", 'v', false},
      {2096, "pg_terminate_backend", 'v', false},
      // Denied whatever the volatility says, by name or by the start or inside of the name.
      {2171, "pg_cancel_backend", 's', false},
      {3307, "pg_notify", 'i', false},
      {1, "dblink_exec", 'i', false},
      {2, "pg_ls_dir", 's', false},
      {4, "pg_drop_replication_slot", 's', false},
      {5, "pg_stat_reset_shared", 's', false},
      {6, "query_to_xml_and_xmlschema", 's', false},
      // A user function, even one named as a free built-in.
      {16384, "lower", 'i', false},
      {40000, "md5", 'i', false},
      // A volatility this check does not know.
      {870, "lower", 'x', false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(known_free(c.oid, c.name, c.volatility, false), c.free) << c.oid << ' ' << c.name << ' ' << c.volatility;
  }
  // The patterns match whole names only.
  EXPECT_TRUE(known_free(100, "xpg_notify", 'i', false));
  EXPECT_TRUE(known_free(100, "pg_notifyx", 'i', false));
  // A C function of a data-type extension counts as a built-in, but only when immutable or
  // stable and never under a denied name.
  EXPECT_TRUE(known_free(16500, "citext_eq", 'i', true));
  EXPECT_FALSE(known_free(16500, "random", 'v', true));
  EXPECT_FALSE(known_free(16500, "pg_notify", 'i', true));
}

// The settings a server reports: its own defaults (pg_stat_statements loaded), with `changed`
// set ("" for a setting the server does not have).
SettingValues settings_of(std::initializer_list<std::pair<std::string_view, std::string_view>> changed) {
  SettingValues v;
  const std::string_view defaults[] = {"none", "-1", "-1", "1", "0", "error", "top", "on"};
  for (std::size_t i = 0; i < kReadSettings.size(); ++i) v.values[i] = std::string(defaults[i]);
  for (const auto& [name, value] : changed)
    for (std::size_t i = 0; i < kReadSettings.size(); ++i)
      if (kReadSettings[i] == name) v.values[i] = value.empty() ? std::nullopt : std::optional<std::string>(value);
  return v;
}

TEST(PostgresCallVerdicts, WhatTheLogAndStatisticsKeepOfTheJudgesStatements) {
  struct Case {
    SettingValues settings;
    // Which of kept_settings keep them, by name (the first that is pg_stat_statements.track
    // "all", the second "top"), and whether a utility statement's text is kept nowhere.
    std::vector<std::string_view> keeping;
    bool unkept;
  };
  const Case cases[] = {
      {settings_of({}), {"top"}, false},
      {settings_of({{"pg_stat_statements.track_utility", "off"}}), {"top"}, false},
      // A statement that fails is logged with its error unless the level is above it.
      {settings_of({{"pg_stat_statements.track_utility", "off"}, {"log_min_error_statement", "fatal"}}), {"top"}, true},
      {settings_of({{"pg_stat_statements.track", ""},
                    {"pg_stat_statements.track_utility", ""},
                    {"log_min_error_statement", "panic"}}),
       {},
       true},
      {settings_of({{"log_statement", "all"}, {"pg_stat_statements.track", "none"}}), {"log_statement"}, false},
      {settings_of({{"log_statement", "ddl"}, {"log_min_duration_statement", "1s"}}),
       {"log_min_duration_statement", "top"},
       false},
      // A sample of durations at a rate of 0 logs nothing.
      {settings_of({{"log_min_duration_sample", "0"},
                    {"log_statement_sample_rate", "0"},
                    {"pg_stat_statements.track", "none"},
                    {"log_min_error_statement", "log"}}),
       {},
       true},
      {settings_of({{"log_min_duration_sample", "0"}, {"pg_stat_statements.track", "none"}}),
       {"log_min_duration_sample"},
       false},
      {settings_of({{"log_transaction_sample_rate", "0.5"}, {"pg_stat_statements.track", "none"}}),
       {"log_transaction_sample_rate"},
       false},
      {settings_of({{"pg_stat_statements.track", "all"}}), {"all", "top"}, false},
      {settings_of({{"pg_stat_statements.track", "all"}, {"pg_stat_statements.track_utility", "off"}}), {"top"}, false},
  };
  for (const Case& c : cases) {
    std::vector<std::string_view> keeping;
    for (const KeptSetting& kept : kept_settings()) {
      if (!kept.keeps(c.settings)) continue;
      if (kept.name != "pg_stat_statements.track") {
        keeping.push_back(kept.name);
      } else {
        keeping.push_back(kept.needed ? "all" : "top");
      }
    }
    EXPECT_EQ(keeping, c.keeping) << &c - cases;
    EXPECT_EQ(utility_text_unkept(c.settings), c.unkept) << &c - cases;
  }
}

TEST(PostgresCallTrees, TypesRelationsAndWritesOfAnAnalysedTree) {
  // A SQL function body as the server stores it: a cast to a composite type, a built-in
  // filling a row type from a NULL of it, an array of a domain, a view and a table read.
  const std::string_view body =
      "(({QUERY :commandType 1 :querySource 0 :canSetTag true :utilityStmt <> :resultRelation 0 :rtable "
      "({RANGETBLENTRY :alias <> :eref {ALIAS :aliasname vw :colnames (\"x\" \"v\")} :rtekind 0 :relid 16398 "
      ":relkind v :rellockmode 1} {RANGETBLENTRY :alias <> :eref {ALIAS :aliasname t :colnames (\"x\")} :rtekind 0 "
      ":relid 16393 :relkind r}) :targetList ({TARGETENTRY :expr {COERCEVIAIO :arg {VAR :varno 2 :varattno 2 "
      ":vartype 25 :vartypmod -1 :varcollid 100} :resulttype 16392 :resultcollid 0 :coerceformat 1 :location 78} "
      ":resno 1} {TARGETENTRY :expr {FUNCEXPR :funcid 3209 :funcresulttype 16392 :funcretset false :args ({CONST "
      ":consttype 16392 :consttypmod -1 :constcollid 0 :constlen -1 :constbyval false :constisnull true :location "
      "108 :constvalue <>})} :resno 2} {TARGETENTRY :expr {ARRAYEXPR :array_typeid 16387 :element_typeid 16388 "
      ":elements ({COERCETODOMAIN :arg {CONST :consttype 23 :constvalue 4 [ 1 0 0 0 0 0 0 0 ]} :resulttype 16388 "
      ":resulttypmod -1})} :resno 3} {TARGETENTRY :expr {FUNCEXPR :funcid 3210 :funccoltypes (o 16388 23) "
      ":funccoltypmods (i -1 -1)} :resno 4}) :sortClause <>}))";
  TreeCalls calls;
  ASSERT_TRUE(read_tree(body, calls, true));
  EXPECT_EQ(calls.functions, (std::set<std::uint32_t>{3209, 3210}));
  EXPECT_EQ(calls.relations, (std::set<std::uint32_t>{16393, 16398}));
  EXPECT_EQ(calls.types, (std::set<std::uint32_t>{23, 25, 16387, 16388, 16392}));
  EXPECT_FALSE(calls.writes);

  // Catalog trees hold no query; a statement that writes is marked; a utility statement, a
  // cut-off tree or a function key without an oid cannot be judged.
  TreeCalls check;
  EXPECT_TRUE(read_tree("{FUNCEXPR :funcid 16386 :args ({COERCETODOMAINVALUE :typeId 23 :typeMod -1})}", check, false));
  EXPECT_EQ(check.functions, (std::set<std::uint32_t>{16386}));
  EXPECT_FALSE(read_tree("{FUNCEXPR :funcid 16386}", check, true));
  TreeCalls writes;
  EXPECT_TRUE(read_tree("({QUERY :commandType 4 :utilityStmt <> :resultRelation 1})", writes, true));
  EXPECT_TRUE(writes.writes);
  for (std::string_view bad : {"({QUERY :commandType 1 :utilityStmt {NOTIFYSTMT :conditionname x}})",
                               "({QUERY :commandType 1 :utilityStmt <>", "({QUERY :commandType 1 :funcid x})"}) {
    TreeCalls into;
    EXPECT_FALSE(read_tree(bad, into, true)) << bad;
  }
}

TEST(PostgresCallTrees, CallsGivenATypeAsAConstantKeepTheType) {
  // domain_in (2597) given a regtype and an integer constant, each relabelled to oid, the
  // server's datum bytes in either order; array_in (750) given a null oid; record_in (2290)
  // given a subquery; range_in (3834) given an oid beside a column; int4 (1740) given a
  // negative integer relabelled.
  const auto call = [](std::string_view function, std::string_view arguments) {
    return "{TARGETENTRY :expr {FUNCEXPR :funcid " + std::string(function) + " :funcresulttype 2276 :args (" +
           "{CONST :consttype 2275 :constlen -2 :constbyval false :constisnull false :constvalue 2 [ 49 0 ]} " +
           std::string(arguments) + ") :location 82} :resno 1}";
  };
  const auto oid = [](std::string_view type, std::string_view bytes) {
    return "{RELABELTYPE :arg {CONST :consttype " + std::string(type) +
           " :constlen 4 :constbyval true :constisnull false :location 97 :constvalue 4 [ " + std::string(bytes) +
           " ]} :resulttype 26 :resulttypmod -1 :location -1}";
  };
  const std::string typmod = "{CONST :consttype 23 :constisnull false :constvalue 4 [ -1 -1 -1 -1 -1 -1 -1 -1 ]}";
  const std::string tree =
      "({QUERY :commandType 1 :utilityStmt <> :targetList (" +
      call("2597", oid("2206", "-45 64 0 0 0 0 0 0") + " " + typmod) + " " +
      call("2597", oid("23", "57 48 0 0 0 0 0 0") + " " + typmod) + " " +
      call("2597", oid("2206", "0 0 0 0 0 0 64 -45") + " " + typmod) + " " +
      call("750", "{CONST :consttype 26 :constisnull true :location 168 :constvalue <>} " + typmod) + " " +
      call("2290", "{SUBLINK :subLinkType 4 :subselect {QUERY :commandType 1 :utilityStmt <> :targetList "
                   "({TARGETENTRY :expr " +
                       oid("23", "1 0 0 0 0 0 0 0") + "})}} " + typmod) +
      " " + call("3834", oid("23", "7 0 0 0 0 0 0 0") + " {VAR :varno 1 :vartype 23}") + " " +
      call("1740", oid("23", "-5 -1 -1 -1 -1 -1 -1 -1")) + ") :sortClause <>})";
  TreeCalls calls;
  ASSERT_TRUE(read_tree(tree, calls, true));
  EXPECT_EQ(calls.functions, (std::set<std::uint32_t>{750, 1740, 2290, 2597, 3834}));
  EXPECT_EQ(calls.called, (std::set<std::uint32_t>{750, 1740, 2290, 3834}));
  EXPECT_EQ(calls.given_types, (std::map<std::uint32_t, std::set<std::uint32_t>>{{2597, {12345, 16595}}}));

  EXPECT_TRUE(reads_given_type("pg_catalog.domain_in"));
  EXPECT_TRUE(reads_given_type("pg_catalog.multirange_in"));
  EXPECT_FALSE(reads_given_type("pg_catalog.pg_input_is_valid"));
  EXPECT_FALSE(reads_given_type("public.domain_in"));
}

TEST(PostgresCallTrees, OnlyOneStatementOfAKindAFunctionBodyHolds) {
  const SqlSyntax syntax(DatabaseDialect::Postgres);
  struct Case {
    std::string_view sql;
    std::string_view body;
  };
  const Case cases[] = {
      {"SELECT 1", "SELECT 1"},
      // The trailing semicolon, blanks and a closing comment stay out of the body.
      {"  select * from t; -- done\n", "  select * from t"},
      {"WITH d AS (SELECT 1) SELECT * FROM d /* x */", "WITH d AS (SELECT 1) SELECT * FROM d"},
      {"(SELECT 1) UNION (SELECT 2)", "(SELECT 1) UNION (SELECT 2)"},
      {"VALUES (1)", "VALUES (1)"},
      {"TABLE t", "TABLE t"},
      // A second statement, a text that closes the body early, kinds a body cannot hold.
      {"SELECT 1; END", ""},
      {"SELECT 1; SELECT 2", ""},
      {"DO $$ BEGIN END $$", ""},
      {"CALL p()", ""},
      {"\"select\" 1", ""},
      {"SELECT 'unterminated", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(body_text(c.sql, syntax), c.body) << c.sql;
}

TEST(PostgresCallTrees, LiteralsThatMayTakeATypeWithUserInput) {
  const SqlSyntax syntax(DatabaseDialect::Postgres);
  const std::vector<Tainted> tainted = {{"comp", false, "domain d checks with public.f"},
                                        {"Orders", false, "domain d checks with public.f"},
                                        {"<#>", true, "domain d checks with public.g"},
                                        {"vec", false, "type vec reads its modifiers with public.m", true}};
  struct Case {
    std::string_view sql;
    std::optional<std::string_view> refused;
  };
  const Case cases[] = {
      {"SELECT '(1)'::comp", "domain d checks with public.f"},
      {"SELECT '(1)'::s.COMP", "domain d checks with public.f"},
      {"SELECT * FROM \"Orders\" WHERE c = 'x'", "domain d checks with public.f"},
      {"SELECT a <#> 'x' FROM t", "domain d checks with public.g"},
      // The server reads the escapes of a U& name: any such name is taken to be one.
      {"SELECT '(1)'::U&\"\\0063omp\"", "domain d checks with public.f"},
      // No literal, so no input runs while parsing; names the server folds elsewhere.
      {"SELECT c::comp FROM t", std::nullopt},
      {"SELECT * FROM Orders WHERE c = 'x'", std::nullopt},
      {"SELECT 'x' FROM \"COMP\"", std::nullopt},
      {"SELECT 'comp'", std::nullopt},
      // A type modifier's input runs for the type's name alone.
      {"SELECT 1::s.vec(3)", "type vec reads its modifiers with public.m"},
  };
  for (const Case& c : cases) {
    const auto reached = tainted_reach(c.sql, syntax, tainted);
    EXPECT_EQ(reached.has_value(), c.refused.has_value()) << c.sql;
    if (reached && c.refused) EXPECT_EQ(*reached, *c.refused) << c.sql;
  }
  // Operators are named by operator tokens: whole, or without the signs at their end that
  // the server reads as operators of their own; never as a part of another operator.
  const std::vector<Tainted> operators = {{"=", true, "type ci reads its input with public.ci_in"},
                                          {"<=", true, "domain d checks with public.h"},
                                          {"<>", true, "domain d checks with public.n"}};
  const Case operator_cases[] = {
      {"SELECT a = 'x' FROM t", "type ci reads its input with public.ci_in"},
      {"SELECT a OPERATOR(s.<=) 'x' FROM t", "domain d checks with public.h"},
      {"SELECT a<=-'1' FROM t", "domain d checks with public.h"},
      {"SELECT a != 'x' FROM t", "domain d checks with public.n"},
      {"SELECT a >= 'x', b <<> 'y', c <=> 'z', d == 'w', e !~ 'v', f !=- 'u' FROM t", std::nullopt},
      {"SELECT '<=', '=' FROM t", std::nullopt},
  };
  for (const Case& c : operator_cases) {
    const auto reached = tainted_reach(c.sql, syntax, operators);
    EXPECT_EQ(reached.has_value(), c.refused.has_value()) << c.sql;
    if (reached && c.refused) EXPECT_EQ(*reached, *c.refused) << c.sql;
  }
}

TEST(PostgresCallTrees, RowLocksAndValuesTypedOnlyWhenTheStatementRuns) {
  // A row-locking clause in a sublink's query; the statistics' anyarray (2277) given to
  // to_json (3173) and listed; a whole pg_stats row (12055) listed.
  const std::string_view body =
      "(({QUERY :commandType 1 :utilityStmt <> :hasForUpdate false :targetList ({TARGETENTRY :expr {FUNCEXPR "
      ":funcid 3173 :funcresulttype 114 :args ({VAR :varno 1 :varattno 9 :vartype 2277 :vartypmod -1})} :resno 1} "
      "{TARGETENTRY :expr {VAR :varno 1 :varattno 0 :vartype 12055} :resno 2}) :jointree {FROMEXPR :quals {SUBLINK "
      ":subLinkType 0 :subselect {QUERY :commandType 1 :utilityStmt <> :hasForUpdate true :targetList <>}}}}))";
  TreeCalls calls;
  ASSERT_TRUE(read_tree(body, calls, true));
  EXPECT_TRUE(calls.locks_rows);
  for (std::uint32_t type : {2277U, 114U, 12055U}) EXPECT_TRUE(calls.values.contains(type)) << type;
  // A built-in view's rule hands its anyarray columns on to whoever reads it: only what it
  // converts itself counts; another tree's target list counts as well.
  const std::string_view rule =
      "({QUERY :commandType 1 :utilityStmt <> :targetList ({TARGETENTRY :expr {VAR :varno 1 :varattno 5 :vartype "
      "2277} :resno 1} {TARGETENTRY :expr {OPEXPR :opno 1054 :opfuncid 1048 :opresulttype 16 :args ({VAR :varno 1 "
      ":varattno 2 :vartype 1042})} :resno 2})})";
  TreeCalls builtin;
  ASSERT_TRUE(read_tree(rule, builtin, false, true));
  EXPECT_FALSE(builtin.locks_rows);
  EXPECT_EQ(builtin.values, (std::set<std::uint32_t>{1042}));
  TreeCalls user;
  ASSERT_TRUE(read_tree(rule, user, false));
  EXPECT_EQ(user.values, (std::set<std::uint32_t>{16, 1042, 2277}));
}

TEST(PostgresCallTrees, TheTypesOfTheValuesEachCallIsGiven) {
  // json_build_object (3200) given a literal yet unknown (705) and an int column; json_agg
  // (3175) given an int column and sorted by an enum (16390, a junk entry); to_json (3173)
  // given a row of an enum column and a row of an int, a row of a named type (16392), a
  // boolean and a sublink; an operator (96, function 65) in a condition; a sort operator
  // (97) and a row comparison's operators (97, 521) reached otherwise.
  const std::string_view body =
      "(({QUERY :commandType 1 :utilityStmt <> :targetList ({TARGETENTRY :expr {FUNCEXPR :funcid 3200 "
      ":funcresulttype 114 :args ({CONST :consttype 705 :constisnull false :constvalue 2 [ 107 0 ]} {VAR :varno 1 "
      ":varattno 2 :vartype 23}) :location 7} :resno 1 :resjunk false} {TARGETENTRY :expr {AGGREF :aggfnoid 3175 "
      ":aggtype 114 :aggargtypes (o 23) :aggdirectargs <> :args ({TARGETENTRY :expr {VAR :varno 1 :varattno 2 "
      ":vartype 23} :resno 1 :resjunk false} {TARGETENTRY :expr {VAR :varno 1 :varattno 1 :vartype 16390} :resno 2 "
      ":resjunk true}) :aggfilter <>} :resno 2 :resjunk false} {TARGETENTRY :expr {FUNCEXPR :funcid 3173 "
      ":funcresulttype 114 :args ({ROWEXPR :args ({VAR :varno 1 :varattno 1 :vartype 16390} {ROWEXPR :args ({VAR "
      ":varno 1 :varattno 2 :vartype 23}) :row_typeid 2249}) :row_typeid 2249} {ROWEXPR :args ({VAR :varno 1 "
      ":varattno 1 :vartype 16390}) :row_typeid 16392} {NULLTEST :arg {VAR :varno 1 :varattno 1 :vartype 16390} "
      ":nulltesttype 0} {SUBLINK :subLinkType 4 :subselect {QUERY :commandType 1 :utilityStmt <> :targetList <>}})} "
      ":resno 3 :resjunk false}) :jointree {FROMEXPR :quals ({OPEXPR :opno 96 :opfuncid 65 :opresulttype 16 :args "
      "({VAR :varno 1 :varattno 2 :vartype 23} {CONST :consttype 23 :constisnull false :constvalue 4 [ 1 0 0 0 0 0 0 "
      "0 ]})} {ROWCOMPAREEXPR :rctype 1 :opnos (o 97 521) :largs <> :rargs <>})} :sortClause ({SORTGROUPCLAUSE "
      ":tleSortGroupRef 1 :eqop 96 :sortop 97})}))";
  TreeCalls calls;
  ASSERT_TRUE(read_tree(body, calls, true));
  using Call = std::pair<char, std::uint32_t>;
  EXPECT_EQ(calls.arguments, (std::map<Call, std::set<std::uint32_t>>{{{'f', 3200}, {23, 705}},
                                                                      {{'f', 3175}, {23}},
                                                                      {{'f', 3173}, {0, 16, 23, 16390, 16392}},
                                                                      {{'o', 96}, {23}},
                                                                      {{'f', 65}, {23}}}));
  EXPECT_EQ(calls.loose, (std::set<Call>{{'o', 96}, {'o', 97}, {'o', 521}}));
}

TEST(PostgresCallTrees, LiteralsOfATypeYetUnknownBecomeParameters) {
  const SqlSyntax syntax(DatabaseDialect::Postgres);
  struct Case {
    std::string_view sql;
    std::size_t first;
    std::string_view parametrised;
    std::size_t count;
  };
  const Case cases[] = {
      {"SELECT 'a' AS e", 0, "SELECT  $1  AS e", 1},
      {"SELECT E'x\\'y', U&'d\\0061t', $q$z$q$ FROM t WHERE a = 'it''s'", 2,
       "SELECT  $3 ,  $4 ,  $5  FROM t WHERE a =  $6 ", 4},
      // Typed by their prefix (bits, bytes, national characters): left as they are.
      {"SELECT B'101', X'ff', N'n', 1.5, \"quoted\"", 0, "SELECT B'101', X'ff', N'n', 1.5, \"quoted\"", 0},
  };
  for (const Case& c : cases) {
    std::size_t count = 99;
    const auto out = literals_as_parameters(c.sql, syntax, c.first, count);
    ASSERT_TRUE(out.has_value()) << c.sql;
    EXPECT_EQ(*out, c.parametrised) << c.sql;
    EXPECT_EQ(count, c.count) << c.sql;
  }
}

TEST(PostgresCallTrees, ParametersBecomeSettingsAndWritesAreNamed) {
  const SqlSyntax syntax(DatabaseDialect::Postgres);
  EXPECT_EQ(parameters_as_settings("SELECT a FROM t WHERE b = $2 AND c = '$1' OR d = $1", syntax, 2),
            "SELECT a FROM t WHERE b = (pg_catalog.current_setting('ostrel.parameter_2'::pg_catalog.text)) AND c = "
            "'$1' OR d = (pg_catalog.current_setting('ostrel.parameter_1'::pg_catalog.text))");
  EXPECT_EQ(parameters_as_settings("SELECT 1", syntax, 0), "SELECT 1");
  // A parameter beyond those given, or none at all, cannot be read.
  EXPECT_FALSE(parameters_as_settings("SELECT $3", syntax, 2).has_value());
  EXPECT_FALSE(parameters_as_settings("SELECT $0", syntax, 2).has_value());
  for (const auto& [body, command] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {"insert into t values (1)", "INSERT"},
           {"/* c */ UPDATE t SET a = 1", "UPDATE"},
           {"DELETE FROM t", "DELETE"},
           {"MERGE INTO t USING s ON true WHEN MATCHED THEN DELETE", "MERGE"},
           {"SELECT 1", ""},
           {"WITH x AS (DELETE FROM t RETURNING 1) SELECT 1", ""},
           {"\"insert\"", ""}}) {
    EXPECT_EQ(write_command(body, syntax).value_or(""), command) << body;
  }
}

TEST(PostgresCallTrees, ColumnNamesOfTheOuterQuery) {
  // One query (as a SQL function's body): the entries of its own target list, in order,
  // without those kept apart (resjunk), whatever the queries inside it name.
  const std::string_view tree =
      "(({QUERY :commandType 1 :rtable ({RANGETBLENTRY :rtekind 1 :subquery {QUERY :commandType 1 :targetList "
      "({TARGETENTRY :expr {CONST :consttype 23} :resno 1 :resname inner :resjunk false})}}) :targetList "
      "({TARGETENTRY :expr {VAR :vartype 23} :resno 1 :resname id :resjunk false} {TARGETENTRY :expr {VAR "
      ":vartype 23} :resno 2 :resname id :resjunk false} {TARGETENTRY :expr {CONST :consttype 25} :resno 3 "
      ":resname a\\ b\\(c :resjunk false} {TARGETENTRY :expr {VAR :vartype 23} :resno 4 :resname <> :resjunk "
      "true})}))";
  const auto names = column_names(tree);
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(*names, (std::vector<std::string>{"id", "id", "a b(c"}));
  // Two statements, or a tree cut short: none.
  EXPECT_FALSE(column_names("(({QUERY :targetList <>}) ({QUERY :targetList <>}))").has_value());
  EXPECT_FALSE(column_names("(({QUERY :targetList ({TARGETENTRY :resname id :resjunk false}").has_value());
}

TEST(PostgresCallVerdicts, JsonBuiltinsByName) {
  for (std::string_view name : {"to_json", "to_jsonb", "array_to_json", "row_to_json", "json_agg", "jsonb_agg_transfn",
                                "json_object_agg", "jsonb_build_object", "json_build_array"})
    EXPECT_TRUE(json_builtin(name)) << name;
  for (std::string_view name : {"format", "concat", "json_populate_record", "jsonb_set", "json_in", "to_char"})
    EXPECT_FALSE(json_builtin(name)) << name;
}

TEST(PostgresCallVerdicts, KeptPerServerForBuiltInsOfTheSourcesOnly) {
  BuiltinVerdicts kept;
  using Kind = BuiltinVerdicts::Kind;
  const std::string server = server_key("16.2", "127.0.0.1", "5432", "app");
  kept.keep(server, Kind::Function, 870, Verdict{});
  kept.keep(server, Kind::Function, 2096, Verdict{"pg_catalog.pg_terminate_backend", 2096, {}, {}});
  kept.keep(server, Kind::Operator, 96, Verdict{});
  // initdb's objects differ from installation to installation, user objects from database
  // to database: never kept; nor anything of a server whose version is not known.
  kept.keep(server, Kind::Function, kFirstInitdbObjectId, Verdict{});
  kept.keep(server, Kind::Function, 13500, Verdict{});
  kept.keep(server, Kind::Function, 16400, Verdict{});
  EXPECT_EQ(server_key("", "127.0.0.1", "5432", "app"), "");
  kept.keep(server_key("", "127.0.0.1", "5432", "app"), Kind::Function, 871, Verdict{});

  ASSERT_TRUE(kept.find(server, Kind::Function, 870).has_value());
  EXPECT_TRUE(kept.find(server, Kind::Function, 870)->refusal.empty());
  ASSERT_TRUE(kept.find(server, Kind::Function, 2096).has_value());
  EXPECT_EQ(kept.find(server, Kind::Function, 2096)->refusal, "pg_catalog.pg_terminate_backend");
  EXPECT_TRUE(kept.find(server, Kind::Operator, 96).has_value());
  // Another version, address or database; the other kind of object; an oid never kept.
  for (const std::string& other :
       {server_key("16.3", "127.0.0.1", "5432", "app"), server_key("16.2 (Debian 16.2-1)", "127.0.0.1", "5432", "app"),
        server_key("16.2", "127.0.0.2", "5432", "app"), server_key("16.2", "127.0.0.1", "5433", "app"),
        server_key("16.2", "127.0.0.1", "5432", "app2"), server_key("16.2", "127.0.0.1:5432", "", "app"),
        std::string()}) {
    EXPECT_FALSE(kept.find(other, Kind::Function, 870).has_value()) << other;
  }
  EXPECT_FALSE(kept.find(server, Kind::Operator, 870).has_value());
  EXPECT_FALSE(kept.find(server, Kind::Function, 96).has_value());
  EXPECT_FALSE(kept.find(server, Kind::Function, kFirstInitdbObjectId).has_value());
  EXPECT_FALSE(kept.find(server, Kind::Function, 13500).has_value());
  EXPECT_FALSE(kept.find(server, Kind::Function, 16400).has_value());
  EXPECT_FALSE(kept.find(server_key("", "127.0.0.1", "5432", "app"), Kind::Function, 871).has_value());
  // Forgotten for one server (a row a verdict was made from changed), kept for the others.
  const std::string other = server_key("16.2", "127.0.0.1", "5432", "app2");
  kept.keep(other, Kind::Function, 870, Verdict{});
  kept.forget(server);
  EXPECT_FALSE(kept.find(server, Kind::Function, 870).has_value());
  EXPECT_FALSE(kept.find(server, Kind::Operator, 96).has_value());
  EXPECT_TRUE(kept.find(other, Kind::Function, 870).has_value());
}

}  // namespace
}  // namespace ostrel::db::postgres_calls
