// Absolute paths of the checkout and of the build, for the tests, the benchmarks and the test
// build's settings. Each is a symbol defined in a source that the build writes for the target
// that names it (ostrel_path_definitions in cmake/Ostrel.cmake), not a -D value: a path on the
// compile command would change every user's compiler-cache key with the clone's folder.
#pragma once

extern "C" {
extern const char ostrel_path_source_dir[];
extern const char ostrel_path_binary_dir[];
extern const char ostrel_path_test_data_dir[];
extern const char ostrel_path_golden_dir[];
extern const char ostrel_path_fixture_page_dir[];
extern const char ostrel_path_page_br_dir[];
extern const char ostrel_path_command_golden[];
extern const char ostrel_path_program[];
extern const char ostrel_path_mcp_program[];
extern const char ostrel_path_mcp_writer[];
extern const char ostrel_path_account_ca_file[];
}

// The source tree and the build tree.
#define OSTREL_SOURCE_DIR (static_cast<const char*>(ostrel_path_source_dir))
#define OSTREL_BINARY_DIR (static_cast<const char*>(ostrel_path_binary_dir))
// A component's tests/data folder, the records' golden folder, the desktop shell's fixture
// page and a page's compressed files, the command list's golden file.
#define OSTREL_TEST_DATA_DIR (static_cast<const char*>(ostrel_path_test_data_dir))
#define OSTREL_GOLDEN_DIR (static_cast<const char*>(ostrel_path_golden_dir))
#define OSTREL_FIXTURE_PAGE_DIR (static_cast<const char*>(ostrel_path_fixture_page_dir))
#define OSTREL_PAGE_BR_DIR (static_cast<const char*>(ostrel_path_page_br_dir))
#define OSTREL_COMMAND_GOLDEN (static_cast<const char*>(ostrel_path_command_golden))
// Programs of the build: the desktop program, ostrel-mcp and the MCP tests' writer.
#define OSTREL_PROGRAM (static_cast<const char*>(ostrel_path_program))
#define OSTREL_MCP_PROGRAM (static_cast<const char*>(ostrel_path_mcp_program))
#define OSTREL_MCP_WRITER (static_cast<const char*>(ostrel_path_mcp_writer))
// The CA file that a test build's account and sync clients trust alone; empty in other builds.
#define OSTREL_ACCOUNT_CA_FILE (static_cast<const char*>(ostrel_path_account_ca_file))
