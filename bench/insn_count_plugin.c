/* Instruction counter for qemu-user (TCG plugin, API version 1 as qemu 7.2 has it): counts every
 * guest instruction executed and splits the count between the module and its host.
 *
 *   qemu-arm -plugin ./libinsn_count.so,module=morla.so,host=libsmdhost.so.1,host=morla-module-loop
 *            PROGRAM ARGS...
 *
 * Each mapped file whose path ends in a module= name is module code, in a host= name host code
 * (up to eight names each). Code of every other file (libc, libstdc++, jsoncpp, Boost, the loader)
 * is counted for whichever of the two ran last, so a string copy or a jsoncpp call counts for the
 * side that made it, as a call-graph count would. Prints "module N", "host N" and "total N" to
 * standard error at exit;
 * with profile=FILE it also writes the instructions executed in each block to FILE.
 *
 * The plugin knows a block's guest address only; it finds which file holds it in its own
 * /proc/self/maps (host addresses), re-read whenever a block lies outside every mapping it has
 * seen, shifted by the guest base (host address of a block's code minus its guest address). */
#include <inttypes.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The few declarations of qemu's plugin interface this counter uses (version 1). */
typedef uint64_t qemu_plugin_id_t;
typedef struct qemu_info_t qemu_info_t;
struct qemu_plugin_tb;
struct qemu_plugin_insn;
enum qemu_plugin_cb_flags { QEMU_PLUGIN_CB_NO_REGS };
typedef void (*qemu_plugin_vcpu_udata_cb_t)(unsigned int vcpu_index, void* userdata);
typedef void (*qemu_plugin_udata_cb_t)(qemu_plugin_id_t id, void* userdata);
typedef void (*qemu_plugin_vcpu_tb_trans_cb_t)(qemu_plugin_id_t id, struct qemu_plugin_tb* tb);
void qemu_plugin_register_vcpu_tb_trans_cb(qemu_plugin_id_t id, qemu_plugin_vcpu_tb_trans_cb_t cb);
void qemu_plugin_register_vcpu_tb_exec_cb(struct qemu_plugin_tb* tb, qemu_plugin_vcpu_udata_cb_t cb,
                                          enum qemu_plugin_cb_flags flags, void* userdata);
void qemu_plugin_register_atexit_cb(qemu_plugin_id_t id, qemu_plugin_udata_cb_t cb, void* userdata);
size_t qemu_plugin_tb_n_insns(const struct qemu_plugin_tb* tb);
uint64_t qemu_plugin_tb_vaddr(const struct qemu_plugin_tb* tb);
struct qemu_plugin_insn* qemu_plugin_tb_get_insn(const struct qemu_plugin_tb* tb, size_t idx);
void* qemu_plugin_insn_haddr(const struct qemu_plugin_insn* insn);

#define EXPORT __attribute__((visibility("default")))
EXPORT int qemu_plugin_version = 1;

enum side { SIDE_SHARED, SIDE_MODULE, SIDE_HOST };

struct mapping {
  uint64_t low, high; /* guest addresses */
  uint64_t file_offset; /* of low in the file */
  enum side side;
  const char* path;
};

struct block {
  uint64_t insns;
  enum side side;
  uint64_t vaddr;
  const struct mapping* mapping; /* a copy kept for the profile; NULL outside every file */
  uint64_t executed[3]; /* by the side it counted for */
  struct block* next;
};

#define MAX_NAMES 8
static const char* module_names[MAX_NAMES];
static const char* host_names[MAX_NAMES];
static int module_count, host_count;

static struct mapping* mappings;
static size_t mapping_count;
static bool have_base;
static const char* profile_path; /* profile=FILE: instructions per block, for bench/qemu-profile.sh */
static struct block* blocks;
static uintptr_t guest_base;

/* One guest thread runs the rounds; the counters are not atomic. */
static enum side running = SIDE_HOST;
static uint64_t counts[3];

static bool EndsWith(const char* path, const char* name) {
  const size_t p = strlen(path), n = strlen(name);
  return p >= n && strcmp(path + p - n, name) == 0 && (p == n || path[p - n - 1] == '/');
}

static enum side SideOfPath(const char* path) {
  for (int i = 0; i < module_count; ++i)
    if (EndsWith(path, module_names[i])) return SIDE_MODULE;
  for (int i = 0; i < host_count; ++i)
    if (EndsWith(path, host_names[i])) return SIDE_HOST;
  return SIDE_SHARED;
}

static void ReadMappings(void) {
  FILE* maps = fopen("/proc/self/maps", "r");
  if (maps == NULL) return;
  mapping_count = 0;
  size_t capacity = 0;
  char line[4096];
  while (fgets(line, sizeof line, maps) != NULL) {
    uintptr_t low, high;
    unsigned long long offset;
    int path_at = 0;
    if (sscanf(line, "%" SCNxPTR "-%" SCNxPTR " %*s %llx %*s %*s %n", &low, &high, &offset,
               &path_at) < 3)
      continue;
    char* path = line + path_at;
    path[strcspn(path, "\n")] = '\0';
    if (path[0] != '/' || low < guest_base) continue;
    if (mapping_count == capacity) {
      capacity = capacity ? 2 * capacity : 64;
      mappings = realloc(mappings, capacity * sizeof *mappings);
    }
    mappings[mapping_count].low = low - guest_base;
    mappings[mapping_count].high = high - guest_base;
    mappings[mapping_count].file_offset = offset;
    mappings[mapping_count].side = SideOfPath(path);
    mappings[mapping_count].path = strdup(path);
    ++mapping_count;
  }
  fclose(maps);
}

static const struct mapping* MappingOf(uint64_t vaddr) {
  for (size_t i = 0; i < mapping_count; ++i)
    if (vaddr >= mappings[i].low && vaddr < mappings[i].high) return &mappings[i];
  return NULL;
}

static void BlockExecuted(unsigned int vcpu, void* data) {
  (void)vcpu;
  struct block* b = data;
  if (b->side != SIDE_SHARED) running = b->side;
  counts[running] += b->insns;
  b->executed[running] += b->insns;
}

static void BlockTranslated(qemu_plugin_id_t id, struct qemu_plugin_tb* tb) {
  (void)id;
  const size_t n = qemu_plugin_tb_n_insns(tb);
  const uint64_t vaddr = qemu_plugin_tb_vaddr(tb);
  if (!have_base && n > 0) {
    guest_base = (uintptr_t)qemu_plugin_insn_haddr(qemu_plugin_tb_get_insn(tb, 0)) - vaddr;
    have_base = true;
  }
  const struct mapping* m = MappingOf(vaddr);
  if (m == NULL) {  // mapped since the last reading
    ReadMappings();
    m = MappingOf(vaddr);
  }
  struct block* b = calloc(1, sizeof *b);
  b->insns = n;
  b->side = m ? m->side : SIDE_SHARED;
  b->vaddr = vaddr;
  if (m != NULL) {  // the mappings are read anew later: keep this one
    struct mapping* copy = malloc(sizeof *copy);
    *copy = *m;
    b->mapping = copy;
  }
  b->next = blocks;
  blocks = b;
  qemu_plugin_register_vcpu_tb_exec_cb(tb, BlockExecuted, QEMU_PLUGIN_CB_NO_REGS, b);
}

static void Exited(qemu_plugin_id_t id, void* data) {
  (void)id;
  (void)data;
  char text[160];
  snprintf(text, sizeof text, "module %" PRIu64 "\nhost %" PRIu64 "\ntotal %" PRIu64 "\n",
           counts[SIDE_MODULE], counts[SIDE_HOST],
           counts[SIDE_MODULE] + counts[SIDE_HOST] + counts[SIDE_SHARED]);
  fputs(text, stderr);  // qemu_plugin_outs would need "-d plugin" in qemu-user
  if (profile_path == NULL) return;
  FILE* profile = fopen(profile_path, "w");
  if (profile == NULL) return;
  // Instructions executed per block and side counted for: count, file, offset in the file, side.
  for (const struct block* b = blocks; b != NULL; b = b->next) {
    const struct mapping* m = b->mapping;
    for (int side = SIDE_MODULE; side <= SIDE_HOST; ++side) {
      if (b->executed[side] == 0) continue;
      fprintf(profile, "%" PRIu64 " %s 0x%" PRIx64 " %s\n", b->executed[side], m ? m->path : "?",
              m ? b->vaddr - m->low + m->file_offset : b->vaddr,
              side == SIDE_MODULE ? "module" : "host");
    }
  }
  fclose(profile);
}

EXPORT int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t* info, int argc,
                               char** argv) {
  (void)info;
  for (int i = 0; i < argc; ++i) {
    if (strncmp(argv[i], "module=", 7) == 0 && module_count < MAX_NAMES) {
      module_names[module_count++] = argv[i] + 7;
    } else if (strncmp(argv[i], "host=", 5) == 0 && host_count < MAX_NAMES) {
      host_names[host_count++] = argv[i] + 5;
    } else if (strncmp(argv[i], "profile=", 8) == 0) {
      profile_path = argv[i] + 8;
    } else {
      fprintf(stderr, "insn_count: unknown argument %s (module=NAME or host=NAME)\n", argv[i]);
      return 1;
    }
  }
  qemu_plugin_register_vcpu_tb_trans_cb(id, BlockTranslated);
  qemu_plugin_register_atexit_cb(id, Exited, NULL);
  return 0;
}
