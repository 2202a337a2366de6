#include "app/session.h"

#include <cstdio>

#include "package/parser.h"
#include "phys/phys.h"
#include "util/msg.h"
#include "util/util.h"

update_package app_package;

namespace {

const char usage_line[] = "usage: kestro_up [OPTIONS] vXX.dax\n";

void release_package() {
    pkg_release(&app_package);
}
void close_link() {
    phys_close();
}

// The rest of the run once the link is open; returns 0 or the negative code
// that ends it.
int run_on_link(const run_options& opts, const unlock_codes& codes) {
    if (console_unlock(phys_handle(), &codes) < 0) return -2;
    int handle = phys_handle();
    char mode = opts.mode ? opts.mode[0] : '\0';

    if (mode == 'r') {
        gw_exit_via_reset();
        return 0;
    }
    if (ctrl_discover(handle, &app_package) < 0) return -2;
    if (mode == 's') return 0;
    if (mode != 'i') util_at_exit(gw_exit_via_reset);

    int result = proto_query(handle, &app_package);
    if (result < 0) return result;

    list_cell* inventory = nullptr;
    config_entry* config = nullptr;
    result = inventory_and_match(handle, &app_package, &inventory, &config);
    if (result >= 0) {
        const char* config_name = config ? config->name : nullptr;
        if (mode == 'v')
            result = 0;
        else if (mode == 'i')
            result = run_interactive(handle, &app_package, inventory, config_name, stdin);
        else
            result = run_updates(handle, &app_package, inventory, config_name);
    }
    if (inventory) list_free(inventory, unknown_node_release);
    return result;
}

}  // namespace

int app_main(int argc, char** argv) {
    int count = argc - 1;
    msg_info("--- kestro_up build %s\n", build_stamp);
    pkg_init(&app_package);
    util_at_exit(release_package);

    if (count <= 0) {
        fputs(usage_line, stderr);
        return 1;
    }
    run_options opts;
    int index = parse_options(&count, argv + 1, &opts);
    if (index < 0) return 1;
    if (count == 0) {
        fputs(usage_line, stderr);
        return 1;
    }
    const char* path = argv[1 + index];

    // The access codes are settings; a bad value is refused before anything is sent.
    unlock_codes codes;
    if (console_codes_from_env(&codes) < 0) return 1;

    msg_info("--- Loading '%s'\n", path);
    int r = util_load_file(path, &app_package.data, &app_package.size);
    if (r < 0) return -r;
    msg_info("got %u bytes\n", app_package.size);
    r = pkg_parse(path, &app_package);
    if (r < 0) return -r;

    r = link_connect(&opts);
    if (r < 0) return -r;
    util_at_exit(close_link);

    return -run_on_link(opts, codes);
}
