/* The engine handles of libvexil.so that a C host makes before start-up, as it sees them: options
 * and debug-flag names, notifiers, event loops and the registry of GL textures. One table of cases,
 * each of which makes its handles, uses them, checks what was written to standard error and frees
 * everything (the sanitizers catch a leak or a double free). */
#define _POSIX_C_SOURCE 200809L

#include "c_host_harness.h"

#include <poll.h>

/* Whether the main run loop's descriptor is readable now. */
static uint64_t main_loop_woken(void) {
  /* A zero timeout makes poll return at once, so this only samples the descriptor's state. The
     result 1 alone is not enough, because poll also counts a descriptor that has just an error or
     hang-up to report; the POLLIN bit in revents is what says there is something to read. */
  struct pollfd fd;
  fd.fd = vexil_run_loop_main_fd();
  fd.events = POLLIN;
  fd.revents = 0;
  return poll(&fd, 1, 0) == 1 && (fd.revents & POLLIN) != 0;
}

/* ---- Debug flags ---- */

#define FLAG(name) \
  { VEXIL_DEBUG_FLAG_##name, #name }
/* The macro builds the constant and the expected text from the same word, so the two columns
   cannot drift apart. Order matters: flag_names_match_the_header compares each value with its
   index, so an entry belongs at the position of its value, and the 30 in that test has to follow
   the table's length. */
static const struct {
  int32_t value;
  const char* name;
} kFlags[] = {
    FLAG(PROFILER_DBG),
    FLAG(RENDER_TARGET_DBG),
    FLAG(TEXTURE_CACHE_DBG),
    FLAG(GPU_TIME_QUERIES),
    FLAG(GPU_SAMPLE_QUERIES),
    FLAG(DISABLE_BATCHING),
    FLAG(EPOCHS),
    FLAG(COMPACT_PROFILER),
    FLAG(ECHO_DRIVER_MESSAGES),
    FLAG(NEW_FRAME_INDICATOR),
    FLAG(NEW_SCENE_INDICATOR),
    FLAG(SHOW_OVERDRAW),
    FLAG(GPU_CACHE_DBG),
    FLAG(SLOW_FRAME_INDICATOR),
    FLAG(TEXTURE_CACHE_DBG_CLEAR_EVICTED),
    FLAG(PICTURE_CACHING_DBG),
    FLAG(PRIMITIVE_DBG),
    FLAG(ZOOM_DBG),
    FLAG(SMALL_SCREEN),
    FLAG(DISABLE_OPAQUE_PASS),
    FLAG(DISABLE_ALPHA_PASS),
    FLAG(DISABLE_CLIP_MASKS),
    FLAG(DISABLE_TEXT_PRIMS),
    FLAG(DISABLE_GRADIENT_PRIMS),
    FLAG(OBSCURE_IMAGES),
    FLAG(GLYPH_FLASHING),
    FLAG(SMART_PROFILER),
    FLAG(DISABLE_PICTURE_CACHING),
    FLAG(INVALIDATION_DBG),
    FLAG(TILE_CACHE_LOGGING_DBG),
};
#undef FLAG

/* Every constant of the header, 0 .. 29 in order, names itself; each name replaces the last. */
static uint64_t flag_names_match_the_header(void) {
  /* The same string is passed to every call and freed once at the end, so the export has to
     release the previous name itself; if it did not, the sanitizers would report the lost names as
     leaks. */
  HamperString s = {NULL, 0, false};
  size_t i;
  uint64_t ok = sizeof kFlags / sizeof kFlags[0] == 30;
  for (i = 0; i < sizeof kFlags / sizeof kFlags[0]; ++i) {
    /* A mismatch is remembered in ok, but the loop goes on, so the export still runs for each
       remaining flag and anything it writes to standard error also fails the case. */
    ok = ok && kFlags[i].value == (int32_t)i;
    vexil_debug_flags_to_string(kFlags[i].value, &s);
    ok = ok && string_is(&s, kFlags[i].name);
  }
  /* TEXTURE_CACHE_DBG_CLEAR_EVICTED has 31 characters; the literal pins that the length leaves out
     the terminating NUL. */
  vexil_debug_flags_to_string(VEXIL_DEBUG_FLAG_TEXTURE_CACHE_DBG_CLEAR_EVICTED, &s);
  ok = ok && s.length == 31;
  string_free(&s);
  return ok;
}

/* The string first receives the name of flag 0. The refused values 30 (one past the last flag) and
   -1 must leave it untouched, which is why PROFILER_DBG is still expected at the end. A valid flag
   with a null string is ignored without a message, as the table lists only two lines. */
static uint64_t flag_names_refuse_values_outside_the_table(void) {
  HamperString s = {NULL, 0, false};
  uint64_t ok;
  vexil_debug_flags_to_string(0, &s);
  vexil_debug_flags_to_string(30, &s);
  vexil_debug_flags_to_string(-1, &s);
  vexil_debug_flags_to_string(5, NULL);
  ok = string_is(&s, "PROFILER_DBG");
  string_free(&s);
  return ok;
}

/* ---- Options ---- */

static uint64_t options_insert_and_drop(void) {
  /* Nothing can be read back from the options, so the return value is constant and the case is
     decided by standard error: silence for the two valid flags, one line each for 30 and -1, in
     that order. */
  VexilRendererOptions* options = vexil_renderer_options_default();
  vexil_renderer_options_debug_flags_insert(options, VEXIL_DEBUG_FLAG_GPU_TIME_QUERIES);
  vexil_renderer_options_debug_flags_insert(options, VEXIL_DEBUG_FLAG_GPU_SAMPLE_QUERIES);
  vexil_renderer_options_debug_flags_insert(options, 30);
  vexil_renderer_options_debug_flags_insert(options, -1);
  vexil_renderer_options_drop(options);
  return 1;
}

/* A null handle is silent; an emptied one (options that start-up consumed) is reported, and its
 * drop frees only the cell. */
static uint64_t options_null_and_empty(void) {
  /* Four calls but one expected EMPTY_LINE: both null calls and the drop of the emptied cell must
     stay silent, so only the insert into the emptied handle reports. */
  VexilRendererOptions* consumed = empty_cell();
  vexil_renderer_options_debug_flags_insert(NULL, 3);
  vexil_renderer_options_drop(NULL);
  vexil_renderer_options_debug_flags_insert(consumed, 3);
  vexil_renderer_options_drop(consumed);
  return 1;
}

/* ---- Notifiers ---- */

static uint64_t simple_notifier_flag(void) {
  /* Each reading is appended to r as a decimal digit, so one number records the whole sequence.
     Not ready at creation gives 0, ready gives 0 * 10 + 1 = 1, and reset gives 1 * 10 + 0 = 10,
     the value in the table. */
  VexilNotifier* n = vexil_notifier_simple_create();
  uint64_t r = vexil_notifier_simple_is_ready(n);
  vexil_notifier_simple_set_ready(n, true);
  r = r * 10 + vexil_notifier_simple_is_ready(n);
  vexil_notifier_simple_set_ready(n, false);
  r = r * 10 + vexil_notifier_simple_is_ready(n);
  vexil_notifier_simple_drop(n);
  return r;
}

/* Both a null and an emptied handle read as ready, giving the digits 1 and 1, so 11. Only the read
   and the write on the emptied cell report, hence two EMPTY_LINEs; the null calls and the drops
   write nothing. */
static uint64_t simple_notifier_null_and_empty(void) {
  VexilNotifier* empty = empty_cell();
  uint64_t r = vexil_notifier_simple_is_ready(NULL);
  vexil_notifier_simple_set_ready(NULL, true);
  vexil_notifier_simple_drop(NULL);
  r = r * 10 + vexil_notifier_simple_is_ready(empty);
  vexil_notifier_simple_set_ready(empty, true);
  vexil_notifier_simple_drop(empty);
  return r;
}

/* Gives the callback notifier a real function, since a null one is refused; no case here makes it
   run. */
static void ignore_frame(bool composite_needed) { (void)composite_needed; }

/* A notifier of another kind is no flag: refused and read as the null handle's answer. */
static uint64_t simple_exports_refuse_other_kinds(void) {
  /* Both reads answer 1, which makes 11. The second follows a set_ready(false) on the same
     notifier and must still give 1, so the refused write had no effect on the answer. The three
     messages are expected in call order, each naming the kind the handle really holds. */
  VexilEventLoop* loop = vexil_event_loop_new();
  VexilEventLoopProxy* proxy = vexil_event_loop_create_proxy(loop);
  VexilNotifier* callback = vexil_notifier_callback_create(ignore_frame);
  VexilNotifier* event_loop = vexil_notifier_event_loop_create(proxy);
  uint64_t r = vexil_notifier_simple_is_ready(callback);
  vexil_notifier_simple_set_ready(event_loop, false);
  r = r * 10 + vexil_notifier_simple_is_ready(event_loop);
  vexil_notifier_callback_drop(callback);
  vexil_notifier_event_loop_drop(event_loop);
  vexil_event_loop_proxy_drop(proxy);
  vexil_event_loop_drop(loop);
  return r;
}

/* Only the create reports; dropping the null handle must add no text, as the table expects a
   single line. */
static uint64_t callback_notifier_needs_a_function(void) {
  VexilNotifier* n = vexil_notifier_callback_create(NULL);
  vexil_notifier_callback_drop(NULL);
  return n == NULL;
}

/* The three drops are one function, as any of them frees any notifier. */
static uint64_t notifier_drops_are_one_function(void) {
  /* The casts give the three drops one common type for the comparison, and nothing is called
     through it. Distinct functions never compare equal in C, so three separate functions with
     identical bodies would not pass; the names have to share one address. */
  return (void (*)(void))vexil_notifier_callback_drop ==
             (void (*)(void))vexil_notifier_simple_drop &&
         (void (*)(void))vexil_notifier_event_loop_drop ==
             (void (*)(void))vexil_notifier_simple_drop;
}

/* ---- Event loops ---- */

/* The proxy is consumed: a second notifier from the same handle is refused. */
static uint64_t event_loop_notifier_consumes_the_proxy(void) {
  VexilEventLoop* loop = vexil_event_loop_new();
  VexilEventLoopProxy* proxy = vexil_event_loop_create_proxy(loop);
  VexilNotifier* first = vexil_notifier_event_loop_create(proxy);
  /* This call finds the proxy's cell emptied and writes EMPTY_LINE, while the null proxy below
     writes NULL_LINE, which is the order the table expects. */
  VexilNotifier* second = vexil_notifier_event_loop_create(proxy);
  VexilNotifier* none = vexil_notifier_event_loop_create(NULL);
  uint64_t ok = first != NULL && second == NULL && none == NULL;
  vexil_notifier_event_loop_drop(first);
  /* Consuming took the value out of the proxy but left its cell, so the handle still needs its own
     drop. */
  vexil_event_loop_proxy_drop(proxy);
  vexil_event_loop_drop(loop);
  return ok;
}

/* Making loops, proxies and notifiers wakes nothing; a quiet loop runs no source. */
static uint64_t event_loop_is_quiet_until_notified(void) {
  VexilEventLoop* loop;
  VexilEventLoopProxy* proxy;
  VexilNotifier* n;
  uint64_t ok;
  /* Runs whatever earlier cases may have left pending on the main loop, so that a wake-up seen
     below can only come from this case. */
  vexil_run_loop_main_run_once();
  loop = vexil_event_loop_new();
  proxy = vexil_event_loop_create_proxy(loop);
  n = vexil_notifier_event_loop_create(proxy);
  /* The descriptor is checked first because poll skips a negative one and reports no events, which
     would make the quiet check pass without testing anything. */
  ok = vexil_run_loop_main_fd() >= 0 && !main_loop_woken();
  ok = ok && vexil_run_loop_main_run_once() == 0 && vexil_event_loop_drain(loop) == 0;
  vexil_notifier_event_loop_drop(n);
  vexil_event_loop_proxy_drop(proxy);
  vexil_event_loop_drop(loop);
  return ok;
}

/* Making a proxy reports both bad handles, NULL_LINE and then EMPTY_LINE, whereas draining reports
   only the emptied one and returns 0 for null in silence. That accounts for the three expected
   lines; the drops add none. */
static uint64_t event_loop_null_and_empty(void) {
  VexilEventLoop* empty = empty_cell();
  uint64_t ok = vexil_event_loop_create_proxy(NULL) == NULL;
  ok = ok && vexil_event_loop_create_proxy(empty) == NULL;
  ok = ok && vexil_event_loop_drain(NULL) == 0 && vexil_event_loop_drain(empty) == 0;
  vexil_event_loop_drop(empty);
  vexil_event_loop_drop(NULL);
  vexil_event_loop_proxy_drop(NULL);
  return ok;
}

/* ---- External GL textures ---- */

static uint32_t** new_u32_handle(uint32_t value) {
  /* Builds the handle as two allocations, a cell pointing at a separate value, unlike empty_cell,
     whose cell points at nothing. The caller releases both with free_u32_handle. */
  uint32_t** cell = malloc(sizeof *cell);
  *cell = malloc(sizeof **cell);
  **cell = value;
  return cell;
}

static void free_u32_handle(uint32_t** cell) {
  /* The value goes first, because the cell holds the pointer to it. */
  free(*cell);
  free(cell);
}

/* Without a GL table nothing is registered; the checks follow the argument order. */
static uint64_t external_images_checks(void) {
  VexilExternalImages* images = vexil_external_images_default();
  VexilExternalImageId* id = vexil_external_image_id_new(7);
  uint32_t** group = new_u32_handle(1);
  /* A null registry ends the call without a message, although the id, the group and the GL table
     are null as well. */
  vexil_external_images_add_gl_texture(NULL, NULL, 5, 4, 4, NULL, NULL);
  vexil_external_images_add_gl_texture(images, NULL, 5, 4, 4, group, NULL);
  /* The height is 4294967295, above the limit of 2147483647. The group is null here too, yet only
     the size is reported, so the size is checked before the group. */
  vexil_external_images_add_gl_texture(images, id, 5, 4, 0xffffffffu, NULL, NULL);
  vexil_external_images_add_gl_texture(images, id, 5, 4, 4, NULL, NULL);
  /* With all else valid, the null GL table is what gives the last NULL_LINE. */
  vexil_external_images_add_gl_texture(images, id, 5, 4, 4, group, NULL);
  free_u32_handle(group);
  vexil_external_image_id_drop(id);
  vexil_external_images_drop(images);
  vexil_external_images_drop(NULL);
  vexil_external_image_handler_drop(NULL);
  return 1;
}

/* ---- The table ---- */

static const Case kCases[] = {
    {"flag names match the header", flag_names_match_the_header, 1, ""},
    {"flag names refuse values outside the table", flag_names_refuse_values_outside_the_table, 1,
     "vexil_debug_flags_to_string: 30 is not a debug flag\n"
     "vexil_debug_flags_to_string: -1 is not a debug flag\n"},
    {"options take flags 0 .. 29 only", options_insert_and_drop, 1,
     "vexil_renderer_options_debug_flags_insert: 30 is not a debug flag\n"
     "vexil_renderer_options_debug_flags_insert: -1 is not a debug flag\n"},
    {"options null and emptied handles", options_null_and_empty, 1, EMPTY_LINE},

    {"simple notifier flag", simple_notifier_flag, 10, ""},
    {"simple notifier null and empty handles", simple_notifier_null_and_empty, 11,
     EMPTY_LINE EMPTY_LINE},
    {"simple exports refuse other kinds", simple_exports_refuse_other_kinds, 11,
     "vexil_notifier_simple_is_ready: the handle holds a callback notifier, not a simple notifier\n"
     "vexil_notifier_simple_set_ready: the handle holds an event-loop notifier, not a simple "
     "notifier\n"
     "vexil_notifier_simple_is_ready: the handle holds an event-loop notifier, not a simple "
     "notifier\n"},
    {"callback notifier needs a function", callback_notifier_needs_a_function, 1,
     "vexil_notifier_callback_create: the callback must not be null\n"},
    {"notifier drops are one function", notifier_drops_are_one_function, 1, ""},

    {"event-loop notifier consumes the proxy", event_loop_notifier_consumes_the_proxy, 1,
     EMPTY_LINE NULL_LINE},
    {"event loop is quiet until notified", event_loop_is_quiet_until_notified, 1, ""},
    {"event loop null and empty handles", event_loop_null_and_empty, 1,
     NULL_LINE EMPTY_LINE EMPTY_LINE},

    {"external images check their arguments in order", external_images_checks, 1,
     NULL_LINE
     "vexil_external_images_add_gl_texture: size 4 x 4294967295 exceeds 2147483647; the texture "
     "is not registered\n" NULL_LINE NULL_LINE},
};

int main(void) { return run_cases(kCases, sizeof kCases / sizeof kCases[0]); }
