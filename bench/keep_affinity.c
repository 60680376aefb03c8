// Preloaded into a program whose threads must stay on the processors it was started on
// (taskset): libx265 moves each of its threads onto every processor of the NUMA node through
// libnuma's numa_run_on_node_mask as the thread starts. This definition takes the place of
// libnuma's and puts the thread back on the processors the program started with.
#define _GNU_SOURCE
#include <sched.h>

static cpu_set_t started_on;
static int known;

__attribute__((constructor)) static void remember_processors(void) {
    known = sched_getaffinity(0, sizeof started_on, &started_on) == 0;
}

struct bitmask;

int numa_run_on_node_mask(struct bitmask* nodes) {
    (void)nodes;
    return known ? sched_setaffinity(0, sizeof started_on, &started_on) : 0;
}
