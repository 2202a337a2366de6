// The phases of a run, called by main in order with the link handle.
#pragma once

#include <cstdint>
#include <cstdio>

#include "app/options.h"
#include "package/model.h"

// The one process-wide package.
extern update_package app_package;

int app_main(int argc, char** argv);

// Console unlock. The access codes are settings: KESTRO_ACCESS_CODE_1/2 in the
// environment, defaulting to the gateway's factory codes.
struct unlock_codes {
    char code1[5];
    char code2[5];
};
// Fills codes from the environment; -1 (reported) when a value is not four digits.
int console_codes_from_env(unlock_codes* codes);
int console_unlock(int handle, const unlock_codes* codes);

int ctrl_discover(int handle, update_package* pkg);

int proto_query(int handle, update_package* pkg);
config_entry* config_match(list_cell* inventory, update_package* pkg);
// "--- Initial version query", inventory, config match, first report.
// Returns the inventory query's result; on success *inventory and *config are set.
int inventory_and_match(int handle, update_package* pkg, list_cell** inventory,
                        config_entry** config);

void gw_exit_via_reset();
int run_updates(int handle, update_package* pkg, list_cell* inventory, const char* config_name);
// Reads menu characters with getc from `in` (standard input in the program).
int run_interactive(int handle, update_package* pkg, list_cell* inventory, const char* config_name,
                    std::FILE* in);
