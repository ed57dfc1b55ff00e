/* A fuzzing driver for the C interface, written against vexil.h alone (and the host-side library
 * for a GL handle). It makes random sequences of calls over pools of live handles, passing null,
 * emptied and wrong-kind handles, enumeration bytes outside their tables, byte arrays whose length
 * exceeds their capacity, image descriptors that disagree with their bytes, and NaN, infinite and
 * huge geometry. Each call carries at most one misuse, so the header states exactly what it must
 * do: the neutral result with its line on standard error, or a working call that writes nothing.
 * Standard error is captured and compared after every call; the sanitizers catch the rest.
 *
 *   capi_fuzz [--seed N] [--seconds S] [--calls N] [--engine] [--depth N]
 *             [--call-seconds S] [--call-mb MB] [--total-mb MB]
 *
 * Every operation runs within a time budget (--call-seconds, 30 by default) and a memory budget:
 * how much it may raise the peak resident memory (--call-mb, 768) and the peak of the whole run
 * (--total-mb, 6144); an operation over budget ends the run with a line naming it. With the
 * engine, the live renderer is also rendered and read back at sizes of every kind, and lists
 * nested up to --depth levels (1000 by default) are drawn.
 *
 * --engine starts the engine once (vexil_init on the headless context) so that API handles,
 * documents, keys, sent transactions, update, render and read-back join the calls; the engine's
 * threads then log while calls run, and their records are told apart from the interface's lines.
 *
 * Built with -DVEXIL_LIBFUZZER, the same calls are driven by libFuzzer's input bytes instead. */
#define _POSIX_C_SOURCE 200809L

#include <vexil.h>
#include <vexil_host.h>

#include <dlfcn.h>
#include <math.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

/* Both refusals are string literals that end in a newline, so writing one after another joins them
   at compile time: EMPTY_LINE EMPTY_LINE is the exact text expected from two calls that each
   refused an emptied handle. */
#define NULL_LINE "Pointer must not be null!\n"
#define EMPTY_LINE "from_raw(): Pointer must not be null!\n"

/* ---- Random numbers: xorshift64*, or the fuzzer's input bytes ---- */

static uint64_t rng_state = 1;
/* While this is NULL, rnd() uses the xorshift state; LLVMFuzzerTestOneInput sets it to the input,
   which switches all random choices to the input's bytes. */
static const uint8_t* input_bytes;
static size_t input_left;

/* Source of all random choices. With an input it takes up to four bytes, first byte highest, and
   multiplies to spread them over the word. Once the input is used up v stays 0 and the result is
   0, so an operation that is halfway through still finishes, with below() giving 0 and one_in()
   giving 1. */
static uint64_t rnd(void) {
  if (input_bytes != NULL) {
    uint64_t v = 0;
    size_t i;
    for (i = 0; i < 4 && input_left > 0; ++i, --input_left) v = (v << 8) | *input_bytes++;
    return v * 0x9E3779B97F4A7C15ull >> 16;
  }
  /* A xorshift state of zero would stay zero for good, so the state must start non-zero; main adds
     1 after multiplying the seed, which turns seed 0 into state 1. */
  rng_state ^= rng_state >> 12;
  rng_state ^= rng_state << 25;
  rng_state ^= rng_state >> 27;
  /* Dropping the low 11 bits leaves a 53-bit result. */
  return (rng_state * 0x2545F4914F6CDD1Dull) >> 11;
}

/* Gives 0 to n - 1. n must not be zero, since the remainder would then divide by zero; callers
   that compute n, such as deep_list and enum_byte, depend on that. */
static uint32_t below(uint32_t n) { return (uint32_t)(rnd() % n); }
static int one_in(uint32_t n) { return below(n) == 0; }

/* A float that is ordinary most of the time, and otherwise NaN, an infinity, huge, tiny, or
 * negative zero. */
static float any_float(void) {
  switch (below(12)) {
    case 0: return NAN;
    case 1: return INFINITY;
    case 2: return -INFINITY;
    case 3: return 3.0e38f;
    case 4: return -3.0e38f;
    case 5: return 1.0e-40f;
    case 6: return -0.0f;
    /* Quarter steps from -1000 / 4 = -250 to 2999 / 4 = 749.75. Such values are exact in a float,
       so a getter can be compared with == to the number that was set. */
    default: return (float)((int32_t)below(4000) - 1000) / 4.0f;
  }
}

/* Both extremes, a small value from -99 to 0, or a value from 0 to 299. The extremes are there to
   reach overflow in size, stride and offset arithmetic. */
static int32_t any_i32(void) {
  switch (below(8)) {
    case 0: return INT32_MAX;
    case 1: return INT32_MIN;
    case 2: return -(int32_t)below(100);
    default: return (int32_t)below(300);
  }
}

/* One draw in six gives UINT32_MAX or the number below it, so that callers which add to the result
   also meet wrap-around. */
static uint32_t any_u32(void) { return one_in(6) ? UINT32_MAX - below(2) : below(1000); }

/* ---- Checking each call ---- */

static int err_fd = -1;     /* the real standard error, for the driver's own messages */
static int out_fd = -1;     /* the real standard output, for the closing line */
/* Kept by hand next to the calls themselves, so new operations must add to it. It is the limit
   that --calls compares with, and the failure messages print it to show how far a seed got. */
static long long calls = 0; /* every library call made */
static long long checked = 0;
static const char* op_name = "";
/* Not only operations set this: making or dropping a notifier overwrites it too, and arg_at reads
   it straight after make(F_NOTIFIER). A message may therefore show the case of a nested step. */
static uint32_t op_case; /* which branch of the operation ran */

/* Formats into a fixed buffer and writes to the saved standard error without stdio. vsnprintf
   returns the length the full text would have had, so the write is capped at the bytes actually
   stored. The abort then enters on_abort, which adds the captured output. */
static void die(const char* fmt, ...) {
  char text[2048];
  va_list ap;
  int n;
  va_start(ap, fmt);
  n = vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  if (n > 0 && write(err_fd, text, (size_t)n < sizeof text ? (size_t)n : sizeof text - 1)) {
  }
  abort();
}

/* The condition is evaluated exactly once and in every build, unlike assert. That matters because
   many conditions contain the library call under test, or strict() and lenient(), which set the
   expected text as a side effect. */
#define CHECK(cond)                                                                          \
  do {                                                                                       \
    if (!(cond))                                                                             \
      die("capi_fuzz: %s: %s (line %d) failed after %lld calls\n", op_name, #cond, __LINE__, \
          calls);                                                                            \
  } while (0)

/* What standard error must hold after the call under test. */
typedef enum { EXPECT_SILENT, EXPECT_EXACT, EXPECT_LINE_PREFIX, EXPECT_SILENT_OR_LINE } ExpectKind;
/* Holds one expectation at a time: a later setter replaces an earlier one, and check_stderr puts
   it back to silent. An operation must therefore set it after the arguments are drawn and call
   check_stderr before it starts on a call with a different expectation. */
static ExpectKind expect_kind;
static char expect_text[512];

/* Copies the text, cut to the buffer. The longest in use is six EMPTY_LINEs of 38 characters, 228
   in all, well within 512. */
static void expect_exact(const char* text) {
  expect_kind = EXPECT_EXACT;
  snprintf(expect_text, sizeof expect_text, "%s", text);
}

/* One line that starts with the prefix. */
static void expect_line(const char* fmt, ...) {
  /* The text is formatted at once, so the arguments need not outlive this call. Only the start of
     the line is compared, so the rest of the library's wording can change without failing here. */
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(expect_text, sizeof expect_text, fmt, ap);
  va_end(ap);
  expect_kind = EXPECT_LINE_PREFIX;
}

/* Nothing, or one line that starts with the prefix (a refusal that depends on state the driver
 * does not track). */
static void expect_silent_or_line(const char* prefix) {
  snprintf(expect_text, sizeof expect_text, "%s", prefix);
  expect_kind = EXPECT_SILENT_OR_LINE;
}

/* An unnamed temporary file that setup places on descriptor 2. Both descriptors then share one
   file offset, which is why the position of descriptor 2 tells how much has been written. */
static FILE* capture;
/* File offset of the first captured byte not yet judged. It moves forward in check_stderr and
   take_lines, and returns to 0 when the file is truncated. */
static long capture_start = 0;
static long long log_lines = 0;
/* Calls that reached deep paths, for the closing line: images taken, images refused, inits. */
static long long images_taken = 0, images_refused = 0, inits = 0;

/* Removes the engine's log lines ("[<time> <level>] <target>: <text>", the time starting with its
 * year), which any working call may write (a gradient that cannot be normalised, say) and which
 * the engine's threads write at any time: the interface's own lines never start with "[" and a
 * digit. Each record is written whole, so another thread's line never lands inside one. Returns
 * the length left. */
static size_t strip_log_lines(char* text) {
  /* Lines that are kept are moved down over the removed ones within the same buffer. The write
     position never passes the read position, so no second buffer is needed. */
  char* out = text;
  const char* line = text;
  while (*line != '\0') {
    const char* nl = strchr(line, '\n');
    size_t len = nl ? (size_t)(nl - line) + 1 : strlen(line);
    const char* close = memchr(line, ']', len);
    /* The engine's threads log while a call runs; a record that another thread's record cut in two
     * leaves its tail (" <level>] ...") on a line of its own. */
    int tail = line[0] == ' ' && close != NULL && close[1] == ' ' && memchr(line, '[', len) == NULL;
    /* A line starting "[1" that has a "] " later on is a record, while "[x] text" is kept and
       judged as the interface's own output. Reading close[1] stays in bounds because the text is
       NUL-terminated. */
    int record =
        line[0] == '[' && line[1] >= '0' && line[1] <= '9' && close != NULL && close[1] == ' ';
    if (record || tail) {
      ++log_lines;
    } else {
      /* Source and destination may overlap once a line has been removed, which memcpy does not
         allow. */
      memmove(out, line, len);
      out += len;
    }
    line += len;
  }
  *out = '\0';
  return (size_t)(out - text);
}

/* Where the next byte written to standard error goes. */
static long stderr_end(void) {
  /* Flushing pushes out what stdio still holds for stderr before the position is read. Nothing
     else seeks this descriptor except the truncation in check_stderr, so its position is the end
     of the output. */
  fflush(stderr);
  return (long)lseek(2, 0, SEEK_CUR);
}

/* What standard error received from `start` to its end, NUL-terminated (cut to the buffer). */
static size_t read_since(long start, char* buf, size_t cap) {
  /* Reads at most cap - 1 bytes to leave room for the terminator; a failed read gives an empty
     string. */
  long end = stderr_end();
  size_t n = (size_t)(end - start) < cap - 1 ? (size_t)(end - start) : cap - 1;
  /* pread leaves the shared offset where it is. An ordinary read would move it, and the library's
     next write would then land in the wrong place. */
  ssize_t got = pread(fileno(capture), buf, n, start);
  n = got > 0 ? (size_t)got : 0;
  buf[n] = '\0';
  return n;
}

/* The whole lines written since the last check, without the engine's log records; the check
 * point moves past them (a record still being written stays for later). */
static void take_lines(char* buf, size_t cap) {
  /* Used where an operation judges the text itself instead of setting an expectation. Afterwards
     the lines count as seen, so the final check_stderr in run_one does not meet them again. */
  size_t n = read_since(capture_start, buf, cap);
  while (n > 0 && buf[n - 1] != '\n') --n;
  buf[n] = '\0';
  /* The step is the raw byte count, taken before the log records are stripped, because those
     records occupy space in the file as well. */
  capture_start += (long)n;
  strip_log_lines(buf);
}

/* Compares the whole lines written since capture_start, without log records, with the current
   expectation, then moves capture_start on and resets the expectation to silent. run_one calls it
   after each operation; operations also call it between calls whose expected output differs. */
static void check_stderr(void) {
  static char got[1 << 16];
  long end = stderr_end();
  size_t n = read_since(capture_start, got, sizeof got);
  /* A record still being written by an engine thread is left for the next check. */
  while (n > 0 && got[n - 1] != '\n') --n;
  /* Only the beginning of a log record has arrived. capture_start is left alone, so the next check
     reads the record from its first byte. got[0] still holds the byte read, as the terminator is
     only written further down. */
  if (n == 0 && got[0] == '[' && expect_kind == EXPECT_SILENT) {
    expect_kind = EXPECT_SILENT;
    return;
  }
  /* Moves the end back to the last newline. With capture_start 100 and 60 bytes read, the last
     newline at index 39 gives n = 40 and a new start of 140, and the remaining 20 bytes wait for
     the next check. */
  if (n > 0) end = capture_start + (long)n;
  got[n] = '\0';
  n = strip_log_lines(got);
  switch (expect_kind) {
    case EXPECT_SILENT:
      if (n != 0)
        die("capi_fuzz: %s wrote what it should not (after %lld calls):\n%s", op_name, calls, got);
      break;
    case EXPECT_EXACT:
      if (strcmp(got, expect_text) != 0)
        die("capi_fuzz: %s (%u) wrote\n[%s]\ninstead of\n[%s]\n", op_name, op_case, got,
            expect_text);
      break;
    case EXPECT_LINE_PREFIX:
    case EXPECT_SILENT_OR_LINE: {
      /* The first newline must also be the last character, which is what makes it one line and no
         more. */
      const char* nl = strchr(got, '\n');
      if (expect_kind == EXPECT_SILENT_OR_LINE && n == 0) break;
      if (strncmp(got, expect_text, strlen(expect_text)) != 0 || nl == NULL || nl[1] != '\0')
        die("capi_fuzz: %s wrote\n[%s]\ninstead of one line starting\n[%s]\n", op_name, got,
            expect_text);
      break;
    }
  }
  /* Keeps the capture from growing over a long run. The seek is needed as well as the truncation:
     descriptor 2 would otherwise go on writing at its old offset and leave a hole before the new
     text. */
  if (end > (1 << 20)) {
    if (ftruncate(2, 0) != 0 || lseek(2, 0, SEEK_SET) != 0) die("capi_fuzz: cannot truncate\n");
    end = 0;
  }
  capture_start = end;
  expect_kind = EXPECT_SILENT;
  ++checked;
}

/* Shows what the library wrote before an abort (a fatal error, a sanitizer's halt). */
static void on_abort(int sig) {
  /* Reached from die, from on_alarm and from an abort inside the library. It copies the unjudged
     part of the capture to the real standard error, since the temporary file disappears with the
     process. */
  char tail[4096];
  long end;
  size_t n;
  (void)sig;
  end = stderr_end();
  /* With an end of 10000 and capture_start at 2000 this starts at 6000 and shows the last 4000
     bytes; when less is unjudged it shows all of it. */
  n = read_since(end - capture_start > 4000 ? end - 4000 : capture_start, tail, sizeof tail);
  if (write(err_fd, tail, n)) {
  }
  /* The default action is restored first, so the second abort ends the process with SIGABRT
     instead of entering this handler again. */
  signal(SIGABRT, SIG_DFL);
  abort();
}

/* ---- Misuse budget: at most one misuse per call ---- */

static int misuse_left;

/* Returns 1 about once in `chance` draws, and then spends the budget. run_one sets the budget to 1
   before each operation. Code that has already chosen a bad argument by other means sets it to 0,
   so that the remaining arguments come out valid. */
static int misuse(uint32_t chance) {
  if (misuse_left == 0 || !one_in(chance)) return 0;
  misuse_left = 0;
  return 1;
}

/* ---- Handle pools ---- */

typedef enum {
  /* The drops table is filled by position, so a family added here needs its dropper at the same
     place there. F_IMAGE_KEY, F_FONT_KEY and F_FONT_INSTANCE_KEY must stay next to each other in
     this order, because operations pick among them with F_IMAGE_KEY + below(3). */
  F_PIPELINE,
  F_CLIP,
  F_SPATIAL,
  F_NAMESPACE,
  F_IMAGE_KEY,
  F_FONT_KEY,
  F_FONT_INSTANCE_KEY,
  F_EXTERNAL_ID,
  F_COLOR,
  F_EPOCH,
  F_DESCRIPTOR,
  F_IMAGE_DATA,
  F_EXTERNAL_DATA,
  F_EXTERNAL_TYPE,
  F_PROPS,
  F_RADIUS,
  F_SIDE,
  F_BORDER,
  F_REGION,
  F_REGION_VECTOR,
  F_STOP,
  F_STOP_VECTOR,
  F_SHADOW,
  F_LINEAR,
  F_RADIAL,
  F_BUILDER,
  F_TXN,
  F_OPTIONS,
  F_NOTIFIER,
  F_EVENT_LOOP,
  F_PROXY,
  F_EXTERNAL_IMAGES,
  F_DOCUMENT,
  F_SENDER,
  F_API,
  F_RENDERER,
  F_COUNT
} Family;

#define SLOTS 6
/* An entry is NULL when the slot is vacant; otherwise it points to a cell holding the value
   pointer. A call that takes over a value sets the cell to NULL, and the spent cell stays here on
   purpose so that a later call meets it. The pool owns its cells. */
static void* pool[F_COUNT][SLOTS];
/* The kind of each pooled notifier: 0 simple, 1 callback, 2 event loop. */
static int notifier_kind[SLOTS];

static void drop_sender(void* h) { vexil_render_api_sender_drop(h); }
static void drop_api(void* h) { vexil_render_api_drop(h); }
/* A renderer handle ends through deinit, so the empty pooled ones go through that call as well. */
static void drop_renderer(void* h) { vexil_renderer_deinit(h); }
/* The recorded kind is not consulted: one of the three drops is chosen at random, so a callback
   notifier may be released through the simple or event loop drop, and this is expected to be
   silent. */
static void drop_notifier(void* h) {
  switch (op_case = below(3)) {
    case 0: vexil_notifier_simple_drop(h); break;
    case 1: vexil_notifier_callback_drop(h); break;
    default: vexil_notifier_event_loop_drop(h); break;
  }
}

/* Wraps a drop with a typed parameter in a function that takes void*. Putting the typed function
   into the table through a cast and calling it with another signature would be undefined
   behaviour. */
#define DROPPER(name, fn) \
  static void name(void* h) { fn(h); }
DROPPER(drop_pipeline, vexil_pipeline_id_drop)
DROPPER(drop_clip, vexil_clip_id_drop)
DROPPER(drop_spatial, vexil_spatial_id_drop)
DROPPER(drop_namespace, vexil_id_namespace_drop)
DROPPER(drop_image_key, vexil_image_key_drop)
DROPPER(drop_font_key, vexil_font_key_drop)
DROPPER(drop_font_instance_key, vexil_font_instance_key_drop)
DROPPER(drop_external_id, vexil_external_image_id_drop)
DROPPER(drop_color, vexil_color_drop)
DROPPER(drop_epoch, vexil_epoch_drop)
DROPPER(drop_descriptor, vexil_image_descriptor_drop)
DROPPER(drop_image_data, vexil_image_data_drop)
DROPPER(drop_external_data, vexil_external_image_data_drop)
DROPPER(drop_external_type, vexil_external_image_type_drop)
DROPPER(drop_props, vexil_common_item_properties_drop)
DROPPER(drop_radius, vexil_border_radius_drop)
DROPPER(drop_side, vexil_border_side_drop)
DROPPER(drop_border, vexil_normal_border_drop)
DROPPER(drop_region, vexil_complex_clip_region_drop)
DROPPER(drop_region_vector, vexil_complex_clip_region_vector_drop)
DROPPER(drop_stop, vexil_gradient_stop_drop)
DROPPER(drop_stop_vector, vexil_gradient_stop_vector_drop)
DROPPER(drop_shadow, vexil_shadow_drop)
DROPPER(drop_linear, vexil_linear_gradient_drop)
DROPPER(drop_radial, vexil_radial_gradient_drop)
DROPPER(drop_builder, vexil_display_list_builder_drop)
DROPPER(drop_txn, vexil_transaction_drop)
DROPPER(drop_options, vexil_renderer_options_drop)
DROPPER(drop_event_loop, vexil_event_loop_drop)
DROPPER(drop_proxy, vexil_event_loop_proxy_drop)
DROPPER(drop_external_images, vexil_external_images_drop)
DROPPER(drop_document, vexil_document_id_drop)
#undef DROPPER

static void (*const drops[F_COUNT])(void*) = {
    drop_pipeline,
    drop_clip,
    drop_spatial,
    drop_namespace,
    drop_image_key,
    drop_font_key,
    drop_font_instance_key,
    drop_external_id,
    drop_color,
    drop_epoch,
    drop_descriptor,
    drop_image_data,
    drop_external_data,
    drop_external_type,
    drop_props,
    drop_radius,
    drop_side,
    drop_border,
    drop_region,
    drop_region_vector,
    drop_stop,
    drop_stop_vector,
    drop_shadow,
    drop_linear,
    drop_radial,
    drop_builder,
    drop_txn,
    drop_options,
    drop_notifier,
    drop_event_loop,
    drop_proxy,
    drop_external_images,
    drop_document,
    drop_sender,
    drop_api,
    drop_renderer,
};

/* Reads the cell behind the handle, so the handle itself must not be NULL. Operations call it
   after a library call to see whether the value was taken. */
static int is_full(const void* handle) { return *(void* const*)handle != NULL; }

/* A NULL handle is allowed and is passed on to the library; op_drop uses this to check that
   dropping null is silent. */
static void drop_handle(Family f, void* h) {
  ++calls;
  drops[f](h);
}

/* Keeps a new handle in a random slot, dropping the one it replaces; returns the slot. */
static int keep(Family f, void* h) {
  uint32_t slot;
  /* Accepting NULL lets callers pass on the result of a call that may have been refused without
     testing it first. */
  if (h == NULL) return -1;
  slot = below(SLOTS);
  /* A pointer drawn earlier from the same family may be the very handle dropped here. Callers must
     finish with such a pointer before they keep a new handle of its family; op_keys, for one,
     reads the namespace's id beforehand. */
  if (pool[f][slot] != NULL) drop_handle(f, pool[f][slot]);
  pool[f][slot] = h;
  if (f == F_NOTIFIER) notifier_kind[slot] = 1;
  return (int)slot;
}

/* A new simple notifier (kind 0) or one of another kind (1). */
static void keep_notifier(void* h, int kind) {
  /* keep() records kind 1 for any notifier, and this then writes the real kind into the slot that
     was chosen. A NULL handle has no slot and changes nothing. */
  int slot = keep(F_NOTIFIER, h);
  if (slot >= 0) notifier_kind[slot] = kind;
}

/* Declared ahead because arg_at fills vacant slots with make, while make draws its event loop for
   a proxy through arg. */
static void* make(Family f);

/* Empty cells made for one call, freed through their family's drop afterwards. */
static struct {
  Family family;
  void* handle;
} temps[16];
static int temp_count;

/* The cell is malloc'd here and released through the family's drop in the library. It is
   registered rather than returned to the caller's care, so operations can leave early without
   freeing it. At most 16 can be pending in one operation. */
static void* temp_empty(Family f) {
  void** cell = malloc(sizeof *cell);
  CHECK(cell != NULL && temp_count < 16);
  *cell = NULL;
  temps[temp_count].family = f;
  temps[temp_count].handle = cell;
  ++temp_count;
  return cell;
}

/* Must run after the operation's last check, because the cells were arguments of its calls.
   run_one checks standard error once more afterwards. */
static void drop_temps(void) {
  while (temp_count > 0) {
    --temp_count;
    drop_handle(temps[temp_count].family, temps[temp_count].handle);
  }
}

/* The condition of a handle before the call: no cell, a cell holding NULL, or a cell holding a
   value. The call may empty a full cell, so expectations are worked out from this state and not
   from the cell afterwards. */
typedef enum { S_NULL, S_EMPTY, S_FULL } State;

/* A handle argument of the family: null, an empty cell, or a pooled handle (made when the slot is
 * vacant, or replaced when it was emptied and no misuse is left for this call). */
static void* arg_at(Family f, State* state, int* slot_out) {
  uint32_t slot;
  void* h;
  if (misuse(10)) {
    if (one_in(2)) {
      *state = S_NULL;
      return NULL;
    }
    *state = S_EMPTY;
    return temp_empty(f);
  }
  slot = below(SLOTS);
  /* Written only when a pool slot is used. On the misuse paths above it is left alone, so callers
     give their variable a value first. */
  if (slot_out) *slot_out = (int)slot;
  h = pool[f][slot];
  if (h != NULL && !is_full(h)) {
    /* A spent handle found in the pool counts as this call's one misuse. When the budget is
       already gone it is replaced below, so that two bad arguments never meet in one call. */
    if (misuse_left) {
      misuse_left = 0;
      *state = S_EMPTY;
      return h; /* spent by an earlier call */
    }
    drop_handle(f, h);
    pool[f][slot] = NULL;
    h = NULL;
  }
  if (h == NULL) {
    /* For notifiers and proxies make() itself uses the event loop pool, but it does not touch the
       slots of the family being made, so the slot chosen here is still the right one. */
    h = make(f);
    pool[f][slot] = h;
    if (f == F_NOTIFIER) notifier_kind[slot] = op_case == 0 ? 0 : 1; /* the maker's choice */
  }
  /* Nothing could be made, for example an API handle without a started engine. NULL then goes to
     the call as its one misuse. */
  if (h == NULL) {
    *state = S_NULL;
    misuse_left = 0;
    return NULL;
  }
  /* a sender or a renderer is empty until vexil_init fills it */
  *state = is_full(h) ? S_FULL : S_EMPTY;
  if (*state == S_EMPTY) misuse_left = 0;
  return h;
}

/* The usual way to draw an argument, for callers that do not need to know the slot. */
static void* arg(Family f, State* state) { return arg_at(f, state, NULL); }

/* The expectation of a strict handle argument; 1 when it is full. */
static int strict(State s) {
  /* Besides answering, this sets the expected line. Callers chain it in the order in which
     arguments are refused, as in `if (lenient(a)) strict(b)`: the short circuit keeps a later
     argument from replacing the line of the first bad one. */
  if (s == S_NULL) expect_exact(NULL_LINE);
  if (s == S_EMPTY) expect_exact(EMPTY_LINE);
  return s == S_FULL;
}

/* A lenient one: null is silent. */
static int lenient(State s) {
  if (s == S_EMPTY) expect_exact(EMPTY_LINE);
  return s == S_FULL;
}

/* ---- Host-made cells ---- */

static void* host_cell(size_t value_size) {
  /* Builds the two-level layout the interface uses for structures supplied by the host: a cell
     pointing to a zeroed value. The zeros let a test see whether an output was written. */
  void** cell = malloc(sizeof *cell);
  CHECK(cell != NULL);
  *cell = calloc(1, value_size);
  CHECK(*cell != NULL);
  return cell;
}

static void host_cell_free(void* cell) {
  if (cell == NULL) return;
  /* The value may have been taken, leaving NULL in the cell, which free accepts. */
  free(*(void**)cell);
  free(cell);
}

/* A byte array of `length` random bytes; owned or borrowed; its length exceeds its capacity when
 * `lie` is set (the buffer still holds only the capacity). `borrowed_out` receives the buffer of
 * a borrowed array, which the driver frees. */
typedef struct HostArray {
  /* The cell passed to the library. A call that takes the whole array sets *handle to NULL, so
     later code must look there before touching the array. */
  HamperArray** handle;
  uint8_t* borrowed;
  /* Copies of what the array said before the call, since the array itself may be gone when the
     expected message is built. */
  size_t told_length;
  size_t capacity;
  int has_data;
} HostArray;

static HostArray host_array(size_t capacity, int lie) {
  HostArray a;
  HamperArray* array = calloc(1, sizeof *array);
  size_t i;
  CHECK(array != NULL);
  a.handle = malloc(sizeof *a.handle);
  CHECK(a.handle != NULL);
  *a.handle = array;
  array->capacity = capacity;
  array->length = capacity;
  /* The extra byte means malloc is never asked for 0 bytes. With capacity 0 half of the arrays
     have a real buffer and half have none, because the two are treated differently by expect_lie
     and by the font checks. */
  array->data = capacity > 0 || one_in(2) ? malloc(capacity + 1) : NULL;
  for (i = 0; array->data != NULL && i < capacity; ++i) array->data[i] = (uint8_t)rnd();
  /* A capacity of 100 is told as a length from 101 to 1048676, or as SIZE_MAX, which would
     overflow any sum made with it. Reading past the real buffer would show up in the address
     sanitizer. */
  if (lie) array->length = one_in(3) ? SIZE_MAX : capacity + 1 + below(1 << 20);
  array->owned = one_in(2);
  /* Remembered only when the library does not own the bytes, so exactly one side frees them. */
  a.borrowed = array->owned ? NULL : array->data;
  a.told_length = array->length;
  a.capacity = capacity;
  a.has_data = array->data != NULL;
  return a;
}

/* Frees what is left of a host array after the call. */
static void host_array_free(HostArray* a) {
  /* Covers the three outcomes: the array was taken (NULL), it was left as it was, or only its
     bytes were taken, in which case data is NULL and freeing it does nothing. A borrowed buffer is
     freed separately whatever happened to the array. */
  HamperArray* array = *a->handle;
  if (array != NULL) {
    if (array->owned) free(array->data);
    free(array);
  }
  free(a->borrowed);
  free(a->handle);
}

/* A lying length is reported once the bytes are read; an array without a buffer gives none. */
static void expect_lie(const HostArray* a) {
  if (!a->has_data) return;
  expect_line("HamperArray: length %zu exceeds capacity %zu; bytes past the capacity are dropped",
              a->told_length, a->capacity);
}

/* ---- Makers ---- */

static VexilGl* host_gl;
static VexilHostContext* host_context;
/* With --engine: a started engine whose sender makes full API handles. */
static VexilRenderer* engine_renderer;
/* NULL unless setup started the engine. op_engine, op_deep_list and make(F_API) test it to know
   whether API handles can be made; it is not part of the pool, so no operation drops it. */
static VexilRenderApiSender* engine_sender;
static int callback_count;
static void on_frame(bool composite_needed) {
  (void)composite_needed;
  ++callback_count;
}

/* Makes a fresh handle with valid arguments, so it has to be silent: it runs while the arguments
   of another call are being collected. It returns NULL when the family cannot be made now. One
   call is counted even where several are made. */
static void* make(Family f) {
  void* h = NULL;
  void* tmp;
  ++calls;
  switch (f) {
    case F_PIPELINE: h = vexil_pipeline_id_new(below(4), below(4)); break;
    case F_CLIP:
      tmp = vexil_pipeline_id_new(0, below(3));
      h = one_in(5) ? vexil_clip_id_invalid() : vexil_clip_id_new(below(4), tmp);
      vexil_pipeline_id_drop(tmp);
      break;
    case F_SPATIAL:
      tmp = vexil_pipeline_id_new(0, below(3));
      h = vexil_spatial_id_new(below(4), tmp);
      vexil_pipeline_id_drop(tmp);
      break;
    case F_NAMESPACE: h = vexil_id_namespace_default(); break;
    case F_IMAGE_KEY: h = vexil_image_key_default(); break;
    case F_FONT_KEY: h = vexil_font_key_default(); break;
    case F_FONT_INSTANCE_KEY: h = vexil_font_instance_key_default(); break;
    case F_EXTERNAL_ID:
      h = one_in(4) ? vexil_external_image_id_default() : vexil_external_image_id_new(rnd());
      break;
    case F_COLOR:
      h = one_in(4) ? vexil_color_default() : vexil_color_new(any_float(), 0.5f, 0.25f, 1.0f);
      break;
    case F_EPOCH: h = one_in(4) ? vexil_epoch_default() : vexil_epoch_new(any_u32()); break;
    case F_DESCRIPTOR: h = vexil_image_descriptor_default(); break;
    case F_IMAGE_DATA: {
      HostArray a = host_array(below(256), 0);
      h = vexil_image_data_new_raw(a.handle);
      /* A borrowed buffer is freed right after the image data was made from it. If the library had
         kept a pointer to those bytes instead of a copy, a later use would be reported by the
         sanitizer. */
      host_array_free(&a);
      break;
    }
    case F_EXTERNAL_DATA: {
      VexilExternalImageId* id = vexil_external_image_id_new(rnd());
      VexilExternalImageType* type = vexil_external_image_type_new_buffer();
      h = vexil_external_image_data_new(id, (uint8_t)below(4), type);
      vexil_external_image_id_drop(id);
      vexil_external_image_type_drop(type);
      break;
    }
    case F_EXTERNAL_TYPE:
      h = one_in(3) ? vexil_external_image_type_new_buffer()
                    : vexil_external_image_type_new_texture((uint8_t)below(4));
      break;
    case F_PROPS: h = vexil_common_item_properties_default(); break;
    case F_RADIUS: h = vexil_border_radius_uniform(any_float()); break;
    case F_SIDE:
      h = one_in(4) ? vexil_border_side_default() : vexil_border_side_new(1, 0, 0, 1, below(10));
      break;
    case F_BORDER:
      h = one_in(4) ? vexil_normal_border_default()
                    : vexil_normal_border_uniform(0, 1, 0, 1, below(10), any_float());
      break;
    case F_REGION: h = vexil_complex_clip_region_default(); break;
    case F_REGION_VECTOR: h = vexil_complex_clip_region_vector_empty(); break;
    case F_STOP: h = vexil_gradient_stop_default(); break;
    case F_STOP_VECTOR: h = vexil_gradient_stop_vector_new(); break;
    case F_SHADOW: h = vexil_shadow_default(); break;
    case F_LINEAR:
    case F_RADIAL: {
      /* A gradient can only be made through a builder and a stop vector, so both are created for
         the moment. Creating the gradient takes the stops, and the drop afterwards then meets an
         emptied cell. */
      VexilPipelineId* p = vexil_pipeline_id_default();
      VexilDisplayListBuilder* b = vexil_display_list_builder_create(p, 100, 100);
      VexilGradientStopVector* stops = vexil_gradient_stop_vector_new();
      const float a[2] = {0, 0}, c[2] = {10, 10};
      vexil_gradient_stop_vector_add(stops, 0, 1, 0, 0, 1);
      vexil_gradient_stop_vector_add(stops, 1, 0, 0, 1, 1);
      h = f == F_LINEAR ? (void*)vexil_display_list_create_linear_gradient(b, a, c, stops, 0)
                        : (void*)vexil_display_list_create_radial_gradient(b, a, c, stops, 1);
      vexil_gradient_stop_vector_drop(stops);
      vexil_display_list_builder_drop(b);
      vexil_pipeline_id_drop(p);
      break;
    }
    case F_BUILDER:
      tmp = vexil_pipeline_id_new(0, below(3));
      h = vexil_display_list_builder_create(tmp, any_float(), any_float());
      vexil_pipeline_id_drop(tmp);
      break;
    case F_TXN: h = vexil_transaction_create(); break;
    case F_OPTIONS: h = vexil_renderer_options_default(); break;
    case F_NOTIFIER:
      /* arg_at reads op_case as soon as this returns, to record whether the notifier is a simple
         one (0). Nothing later in this case may change it. */
      switch (op_case = below(3)) {
        case 0: h = vexil_notifier_simple_create(); break;
        case 1: h = vexil_notifier_callback_create(on_frame); break;
        default: {
          VexilEventLoop* loop = vexil_event_loop_new();
          VexilEventLoopProxy* proxy = vexil_event_loop_create_proxy(loop);
          h = vexil_notifier_event_loop_create(proxy);
          vexil_event_loop_proxy_drop(proxy);
          /* Half of the time the loop is dropped while its notifier lives on, so later calls meet
             notifiers whose loop handle is already gone. */
          if (one_in(2))
            vexil_event_loop_drop(loop);
          else
            keep(F_EVENT_LOOP, loop);
          break;
        }
      }
      break;
    case F_EVENT_LOOP: h = vexil_event_loop_new(); break;
    case F_PROXY: {
      State s;
      /* This draw may itself use the misuse budget. No proxy is made then, and the caller passes
         NULL as its single misuse. */
      VexilEventLoop* loop = arg(F_EVENT_LOOP, &s);
      h = loop != NULL && s == S_FULL ? vexil_event_loop_create_proxy(loop) : NULL;
      break;
    }
    case F_EXTERNAL_IMAGES: h = vexil_external_images_default(); break;
    case F_DOCUMENT: h = vexil_document_id_invalid(); break;
    case F_SENDER: h = vexil_render_api_sender_null(); break;
    case F_API:
      /* only a sender that vexil_init filled makes API handles */
      h = engine_sender != NULL ? vexil_render_api_sender_create_api(engine_sender) : NULL;
      break;
    case F_RENDERER: h = vexil_renderer_null(); break;
    case F_COUNT: break;
  }
  return h;
}

/* The kind of the notifier in a slot, recorded when it was made: 0 for a simple notifier. (Asking
 * the library would write a refusal line that the engine's threads may interleave with theirs.) */
static int kind_of_notifier(int slot) { return notifier_kind[slot]; }

/* Geometry pointer: NULL as a misuse, otherwise `count` floats. */
static float geometry[4][16];
/* Two pointers used in the same call need different rows, or the second would overwrite the first.
   A NULL result is silent in the calls that take it, so callers just skip their expectations. */
static const float* geom(int which, int count) {
  int i;
  if (misuse(12)) return NULL;
  for (i = 0; i < count; ++i) geometry[which][i] = any_float();
  return geometry[which];
}

/* An enumeration byte: in the table, or past it as a misuse. */
static uint32_t enum_byte(uint32_t count, int* bad) {
  if (misuse(8)) {
    *bad = 1;
    /* A bad value lies between count and 249. It still fits a byte after callers add 1 for tables
       that start at 1: with count 8 the formats become 9 to 250, with no wrap back into the valid
       range. count must be below 250. */
    return count + below(250 - count);
  }
  *bad = 0;
  return below(count);
}

/* ---- Operations ---- */

#define OP(name) static void op_##name(void)

OP(pipeline) {
  State s;
  VexilPipelineId* p = arg(F_PIPELINE, &s);
  uint32_t v = any_u32();
  calls += 3;
  vexil_pipeline_id_set_source_id(p, v);
  /* v + 1 wraps to 0 when v is UINT32_MAX, and the check of the id below wraps in the same way. */
  vexil_pipeline_id_set_id(p, v + 1);
  CHECK(vexil_pipeline_id_get_source_id(p) == (s == S_FULL ? v : 0));
  /* Three refused calls leave three lines. A null handle gives none, so only the emptied state
     needs an expectation here. */
  if (s == S_EMPTY) expect_exact(EMPTY_LINE EMPTY_LINE EMPTY_LINE);
  check_stderr();
  ++calls;
  CHECK(vexil_pipeline_id_get_id(p) == (s == S_FULL ? v + 1 : 0));
  /* Sets what the check in run_one will compare after this function returns. Most operations end
     like this, leaving the last call's expectation pending. */
  lenient(s);
}

OP(clip) {
  State s, c;
  VexilPipelineId* p = arg(F_PIPELINE, &s);
  VexilClipId* clip;
  size_t index = one_in(4) ? SIZE_MAX : below(5);
  ++calls;
  switch (op_case = below(4)) {
    case 0: clip = vexil_clip_id_new(index, p); break;
    case 1: clip = vexil_clip_id_root(p); break;
    /* These two makers take no pipeline. Marking the state full makes strict() below expect a
       handle and no line, even if the pipeline drawn earlier was a misuse. */
    case 2: clip = vexil_clip_id_invalid(), s = S_FULL; break;
    default: clip = vexil_clip_id_default(), s = S_FULL; break;
  }
  CHECK((clip != NULL) == strict(s));
  /* The output of the first call must be judged before the next argument is drawn, because the
     second half sets an expectation of its own. */
  check_stderr();
  keep(F_CLIP, clip);
  clip = arg(F_CLIP, &c);
  ++calls;
  switch (op_case = below(3)) {
    case 0: {
      VexilPipelineId* got = vexil_clip_id_get_pipeline_id(clip);
      CHECK((got != NULL) == strict(c));
      keep(F_PIPELINE, got);
      break;
    }
    case 1: {
      bool root = vexil_clip_id_is_root(clip);
      if (!lenient(c)) CHECK(!root);
      break;
    }
    default: {
      bool valid = vexil_clip_id_is_valid(clip);
      if (!lenient(c)) CHECK(!valid);
      break;
    }
  }
}

/* Makes a spatial id, then tests a pooled one: the index is set and read back, and the root
   predicates are compared with it. The setter comes first so that the index is known for the
   checks that follow. */
OP(spatial) {
  State s, t;
  VexilPipelineId* p = arg(F_PIPELINE, &s);
  VexilSpatialId* sp;
  size_t index;
  ++calls;
  switch (op_case = below(4)) {
    case 0: sp = vexil_spatial_id_new(rnd(), p); break;
    case 1: sp = vexil_spatial_id_root_reference_frame(p); break;
    case 2: sp = vexil_spatial_id_root_scroll_node(p); break;
    default: sp = vexil_spatial_id_default(), s = S_FULL; break;
  }
  CHECK((sp != NULL) == strict(s));
  check_stderr();
  keep(F_SPATIAL, sp);
  sp = arg(F_SPATIAL, &t);
  index = one_in(3) ? SIZE_MAX : below(4);
  calls += 2;
  vexil_spatial_id_set_spatial_node_index(sp, index);
  CHECK(vexil_spatial_id_get_spatial_node_index(sp) == (t == S_FULL ? index : 0));
  if (t == S_EMPTY) expect_exact(EMPTY_LINE EMPTY_LINE);
  check_stderr();
  ++calls;
  switch (op_case = below(3)) {
    case 0: {
      VexilPipelineId* got = vexil_spatial_id_get_pipeline_id(sp);
      CHECK((got != NULL) == strict(t));
      keep(F_PIPELINE, got);
      break;
    }
    case 1:
      /* The index set above decides the answer: 0 is the root reference frame and 1, in the other
         case, the root scroll node. The draw of 0 to 3 or SIZE_MAX reaches both and values that
         are neither. */
      CHECK(vexil_spatial_id_is_root_reference_frame(sp) == (t == S_FULL && index == 0));
      lenient(t);
      break;
    default:
      CHECK(vexil_spatial_id_is_root_scroll_node(sp) == (t == S_FULL && index == 1));
      lenient(t);
      break;
  }
}

OP(keys) {
  State s;
  VexilIdNamespace* ns = arg(F_NAMESPACE, &s);
  uint32_t id = any_u32();
  /* Relies on the three key families being adjacent in the Family enumeration. */
  Family f = (Family)(F_IMAGE_KEY + below(3));
  void* key;
  ++calls;
  switch (f) {
    case F_IMAGE_KEY: key = vexil_image_key_new(ns, id); break;
    case F_FONT_KEY: key = vexil_font_key_new(ns, id); break;
    default: key = vexil_font_instance_key_new(ns, id); break;
  }
  CHECK((key != NULL) == strict(s));
  check_stderr();
  if (key != NULL) {
    /* Read now, because ns is reused for the namespace taken from the key, and because keeping
       that one may drop the handle drawn above. */
    const uint32_t ns_id = vexil_id_namespace_get_id(ns);
    calls += 3;
    CHECK((f == F_IMAGE_KEY  ? vexil_image_key_get_id(key)
           : f == F_FONT_KEY ? vexil_font_key_get_id(key)
                             : vexil_font_instance_key_get_id(key)) == id);
    ns = f == F_IMAGE_KEY  ? vexil_image_key_get_id_namespace(key)
         : f == F_FONT_KEY ? vexil_font_key_get_id_namespace(key)
                           : vexil_font_instance_key_get_id_namespace(key);
    CHECK(ns != NULL && vexil_id_namespace_get_id(ns) == ns_id);
    keep(F_NAMESPACE, ns);
    keep(f, key);
    return;
  }
  /* Reached only when the key was refused for a bad namespace. The getters are then tried on a
     pooled key of the same family. */
  key = arg(f, &s);
  ++calls;
  {
    uint32_t got = f == F_IMAGE_KEY  ? vexil_image_key_get_id(key)
                   : f == F_FONT_KEY ? vexil_font_key_get_id(key)
                                     : vexil_font_instance_key_get_id(key);
    if (!strict(s)) CHECK(got == 0);
  }
  check_stderr();
  ++calls;
  ns = f == F_IMAGE_KEY  ? vexil_image_key_get_id_namespace(key)
       : f == F_FONT_KEY ? vexil_font_key_get_id_namespace(key)
                         : vexil_font_instance_key_get_id_namespace(key);
  CHECK((ns != NULL) == strict(s));
  keep(F_NAMESPACE, ns);
}

/* The getters differ on a null handle: the external image id reports it, while colour, epoch and
   namespace are silent. The choice between strict and lenient in each case records that. */
OP(scalars) {
  State s;
  switch (op_case = below(4)) {
    case 0: {
      VexilExternalImageId* id = arg(F_EXTERNAL_ID, &s);
      uint64_t got;
      ++calls;
      got = vexil_external_image_id_get_id(id);
      if (!strict(s)) CHECK(got == 0);
      break;
    }
    case 1: {
      VexilColor* c = arg(F_COLOR, &s);
      float got;
      ++calls;
      switch (below(4)) {
        case 0: got = vexil_color_get_red(c); break;
        case 1: got = vexil_color_get_green(c); break;
        case 2: got = vexil_color_get_blue(c); break;
        default: got = vexil_color_get_alpha(c); break;
      }
      if (!lenient(s)) CHECK(got == 0.0f);
      break;
    }
    case 2: {
      VexilEpoch* e = arg(F_EPOCH, &s);
      uint32_t got;
      ++calls;
      got = vexil_epoch_get_id(e);
      if (!lenient(s)) CHECK(got == 0);
      break;
    }
    default: {
      VexilIdNamespace* ns = arg(F_NAMESPACE, &s);
      uint32_t got;
      ++calls;
      got = vexil_id_namespace_get_id(ns);
      if (!lenient(s)) CHECK(got == 0);
      break;
    }
  }
}

OP(descriptor) {
  State s;
  VexilImageDescriptor* d = arg(F_DESCRIPTOR, &s);
  int bad = 0;
  uint8_t format;
  int32_t w = any_i32(), h = any_i32(), stride = any_i32(), offset = any_i32();
  ++calls;
  switch (op_case = below(5)) {
    case 0:
      /* Formats run from 1 to 8, so the draw is shifted by one. The shift alone would never give
         0, the other value outside the table, so half of the bad draws are turned into it. */
      format = (uint8_t)(1 + enum_byte(8, &bad));
      if (bad && one_in(2)) format = 0;
      {
        /* Read before the change, because a refused format must leave the old one in place. On an
           emptied handle this getter and the setter each write a line, hence two lines in the
           first check and one in the second. */
        uint8_t before = vexil_image_descriptor_get_format(d);
        vexil_image_descriptor_set_format(d, format);
        if (lenient(s) && bad)
          expect_line("vexil_image_descriptor_set_format: %u is not an image format", format);
        if (s == S_EMPTY) expect_exact(EMPTY_LINE EMPTY_LINE);
        check_stderr();
        CHECK(vexil_image_descriptor_get_format(d) == (s == S_FULL && !bad ? format : before));
        calls += 2;
        lenient(s);
      }
      break;
    case 1:
      vexil_image_descriptor_set_size(d, w, h);
      lenient(s);
      check_stderr();
      calls += 2;
      CHECK(vexil_image_descriptor_get_width(d) == (s == S_FULL ? w : 0));
      CHECK(vexil_image_descriptor_get_height(d) == (s == S_FULL ? h : 0));
      if (s == S_EMPTY) expect_exact(EMPTY_LINE EMPTY_LINE);
      break;
    case 2:
      vexil_image_descriptor_set_stride(d, stride);
      vexil_image_descriptor_set_offset(d, offset);
      calls += 3;
      CHECK(vexil_image_descriptor_get_stride(d) == (s == S_FULL ? stride : 0));
      CHECK(vexil_image_descriptor_get_offset(d) == (s == S_FULL ? offset : 0));
      if (s == S_EMPTY) expect_exact(EMPTY_LINE EMPTY_LINE EMPTY_LINE EMPTY_LINE);
      break;
    case 3: {
      /* Any byte is passed as a flag, and any value other than 0 must read back as true. */
      uint8_t on = (uint8_t)rnd();
      calls += 3;
      vexil_image_descriptor_set_is_opaque(d, on);
      vexil_image_descriptor_set_mipmaps_allowed(d, on);
      CHECK(vexil_image_descriptor_is_opaque(d) == (s == S_FULL && on != 0));
      CHECK(vexil_image_descriptor_are_mipmaps_allowed(d) == (s == S_FULL && on != 0));
      if (s == S_EMPTY) expect_exact(EMPTY_LINE EMPTY_LINE EMPTY_LINE EMPTY_LINE);
      break;
    }
    default: keep(F_DESCRIPTOR, vexil_image_descriptor_default()); break;
  }
}

/* Image data from raw bytes (possibly a lying array) or an external image. */
OP(image_data) {
  if (one_in(3)) {
    State s;
    VexilExternalImageData* ext = arg(F_EXTERNAL_DATA, &s);
    VexilImageData* data;
    ++calls;
    data = vexil_image_data_new_external(ext);
    CHECK((data != NULL) == strict(s));
    /* A successful call moves the value out and leaves the cell empty. The spent cell stays in the
       pool and serves as a misuse later. */
    if (data != NULL) CHECK(!is_full(ext));
    keep(F_IMAGE_DATA, data);
    return;
  }
  if (misuse(8)) {
    int null = one_in(2);
    void* cell = null ? NULL : malloc(sizeof(void*));
    /* These cells hold no array and belong to the driver, so they are freed directly instead of
       through a drop. */
    if (cell) *(void**)cell = NULL;
    ++calls;
    CHECK(vexil_image_data_new_raw(cell) == NULL);
    expect_exact(null ? NULL_LINE : EMPTY_LINE);
    free(cell);
    return;
  }
  {
    int lie = misuse(4);
    /* About a quarter of the arrays have capacity 0; the others have up to 2047 bytes. */
    HostArray a = host_array(below(4) == 0 ? 0 : below(2048), lie);
    VexilImageData* data;
    ++calls;
    data = vexil_image_data_new_raw(a.handle);
    /* The array is taken even when its length is a lie: the call succeeds with the bytes within
       the capacity, and the only difference is the line on standard error. */
    CHECK(data != NULL && *a.handle == NULL);
    if (lie) expect_lie(&a);
    host_array_free(&a);
    keep(F_IMAGE_DATA, data);
  }
}

OP(external) {
  State a, b;
  switch (op_case = below(3)) {
    case 0: {
      VexilExternalImageId* id = arg(F_EXTERNAL_ID, &a);
      VexilExternalImageType* type = arg(F_EXTERNAL_TYPE, &b);
      VexilExternalImageData* d;
      ++calls;
      d = vexil_external_image_data_new(id, (uint8_t)rnd(), type);
      /* The single & runs strict() for both handles. At most one of them is bad, so at most one
         sets a line, and the result is 1 only when both are full. */
      CHECK((d != NULL) == (strict(a) & strict(b)));
      keep(F_EXTERNAL_DATA, d);
      break;
    }
    case 1: {
      int bad;
      uint8_t target = (uint8_t)enum_byte(4, &bad);
      VexilExternalImageType* t;
      ++calls;
      t = vexil_external_image_type_new_texture(target);
      CHECK((t == NULL) == bad);
      if (bad)
        expect_line("vexil_external_image_type_new_texture: %u is not a texture target", target);
      keep(F_EXTERNAL_TYPE, t);
      break;
    }
    default: {
      VexilExternalImageType* t = arg(F_EXTERNAL_TYPE, &a);
      HamperString str = {NULL, 0, false};
      int want_text = !one_in(5);
      ++calls;
      /* With a NULL string there is nowhere to put the text, and the call is silent for a full
         handle. A bad handle is reported either way, and the string must then stay unset. */
      vexil_external_image_type_new_texture_to_string(t, want_text ? &str : NULL);
      if (strict(a) && want_text)
        CHECK(str.data != NULL && str.owned && strlen(str.data) == str.length &&
              (strcmp(str.data, "Buffer") == 0 || strncmp(str.data, "TextureHandle(", 14) == 0));
      else
        CHECK(str.data == NULL);
      if (str.owned) free(str.data);
      break;
    }
  }
}

OP(enum_names) {
  HamperString str = {NULL, 0, false};
  HamperString* out = one_in(8) ? NULL : &str;
  uint32_t which = below(8);
  /* Number of valid values of each enumeration. The last entry is not an enumeration: that draw is
     used to test a string that already owns some text. */
  static const uint32_t counts[8] = {2, 2, 4, 8, 3, 10, 30, 0};
  static const char* const names[8] = {
      "vexil_enums_alpha_type_to_string",      "vexil_enums_box_shadow_clip_mode_to_string",
      "vexil_enums_texture_target_to_string",  "vexil_enums_image_format_to_string",
      "vexil_enums_image_rendering_to_string", "vexil_border_style_to_string",
      "vexil_debug_flags_to_string",           ""};
  int bad;
  uint32_t v;
  if (which == 7) {
    /* the previous text is freed when the string owns it */
    char* old = malloc(4);
    CHECK(old != NULL);
    memcpy(old, "old", 4);
    str.data = old;
    str.length = 3;
    str.owned = true;
    ++calls;
    /* Passing an owned string makes the library free the old buffer and put in its own. If it did
       not, the leak check or the address sanitizer would report it. */
    vexil_enums_alpha_type_to_string(1, &str);
    CHECK(str.owned && strcmp(str.data, "PremultipliedAlpha") == 0);
    free(str.data);
    return;
  }
  v = enum_byte(counts[which], &bad);
  /* The shift happens after the draw, so valid values become 1 to 8 and bad ones start at 9. Zero,
     which the shift cannot give, is added on the next line. */
  if (which == 3) v += 1; /* formats count from 1 */
  if (bad && which == 3 && one_in(2)) v = 0;
  if (bad && which == 5 && one_in(2)) v = UINT32_MAX;
  /* Passed on as int32_t below, which turns it into -1 and so tests a negative flag. */
  if (bad && which == 6 && one_in(2)) v = (uint32_t)-1;
  ++calls;
  switch (which) {
    case 0: vexil_enums_alpha_type_to_string((uint8_t)v, out); break;
    case 1: vexil_enums_box_shadow_clip_mode_to_string((uint8_t)v, out); break;
    case 2: vexil_enums_texture_target_to_string((uint8_t)v, out); break;
    case 3: vexil_enums_image_format_to_string((uint8_t)v, out); break;
    case 4: vexil_enums_image_rendering_to_string((uint8_t)v, out); break;
    case 5: vexil_border_style_to_string(v, out); break;
    default: vexil_debug_flags_to_string((int32_t)v, out); break;
  }
  if (out == NULL) {
    /* A NULL string does nothing, whatever the value. */
    return;
  }
  if (bad) {
    CHECK(str.data == NULL);
    expect_line("%s: ", names[which]);
  } else {
    CHECK(str.data != NULL && str.owned && str.length == strlen(str.data) && str.length > 0);
    free(str.data);
  }
}

OP(props) {
  State s, t;
  VexilCommonItemProperties* p = arg(F_PROPS, &s);
  switch (op_case = below(4)) {
    case 0: {
      float x = any_float(), y = any_float(), w = any_float(), h = any_float();
      calls += 5;
      vexil_common_item_properties_set_clip_rect(p, x, y, w, h);
      if (s == S_FULL) {
        float got = vexil_common_item_properties_get_clip_rect_width(p);
        /* Equal bits, or NaN on both sides: NaN does not equal itself, so == alone would fail on a
           value that came back correctly. The other three sides skip the comparison when a NaN was
           set. */
        CHECK(memcmp(&got, &w, sizeof w) == 0 || (isnan(got) && isnan(w)));
      } else {
        CHECK(vexil_common_item_properties_get_clip_rect_width(p) == 0.0f);
      }
      {
        float left = vexil_common_item_properties_get_clip_rect_left(p);
        float top = vexil_common_item_properties_get_clip_rect_top(p);
        float height = vexil_common_item_properties_get_clip_rect_height(p);
        CHECK(isnan(x) || left == (s == S_FULL ? x : 0));
        CHECK(isnan(y) || top == (s == S_FULL ? y : 0));
        CHECK(isnan(h) || height == (s == S_FULL ? h : 0));
      }
      if (s == S_EMPTY) expect_exact(EMPTY_LINE EMPTY_LINE EMPTY_LINE EMPTY_LINE EMPTY_LINE);
      break;
    }
    case 1: {
      VexilClipId* c = arg(F_CLIP, &t);
      ++calls;
      vexil_common_item_properties_set_clip_id(p, c);
      /* The properties are judged first and null ones are ignored without a line. Only with full
         properties does a bad clip get its refusal. */
      if (lenient(s)) strict(t);
      break;
    }
    case 2: {
      VexilSpatialId* sp = arg(F_SPATIAL, &t);
      ++calls;
      vexil_common_item_properties_set_spatial_id(p, sp);
      if (lenient(s)) strict(t);
      break;
    }
    default: {
      void* got;
      calls += 3;
      got = vexil_common_item_properties_get_clip_id(p);
      /* These getters return a handle even for null or empty properties, unlike the border
         getters, which return NULL. The result therefore has to be kept, or it would leak. */
      CHECK(got != NULL);
      keep(F_CLIP, got);
      got = vexil_common_item_properties_get_spatial_id(p);
      CHECK(got != NULL);
      keep(F_SPATIAL, got);
      /* No operation sets the flags, so full properties still have their default of 1. */
      CHECK(vexil_common_item_properties_get_flags(p) == (s == S_FULL ? 1 : 0));
      if (s == S_EMPTY) expect_exact(EMPTY_LINE EMPTY_LINE EMPTY_LINE);
      break;
    }
  }
}

OP(radius) {
  State s;
  VexilBorderRadius* r = arg(F_RADIUS, &s);
  float w = any_float(), h = any_float();
  switch (op_case = below(3)) {
    case 0:
      ++calls;
      keep(F_RADIUS,
           one_in(2) ? vexil_border_radius_uniform_size(w, h) : vexil_border_radius_default());
      break;
    case 1:
      calls += 4;
      vexil_border_radius_set_top_left(r, w, h);
      vexil_border_radius_set_top_right(r, w, h);
      vexil_border_radius_set_bottom_right(r, w, h);
      vexil_border_radius_set_bottom_left(r, w, h);
      if (s == S_EMPTY) expect_exact(EMPTY_LINE EMPTY_LINE EMPTY_LINE EMPTY_LINE);
      check_stderr();
      calls += 2;
      {
        float bw = vexil_border_radius_get_bottom_left_width(r);
        float th = vexil_border_radius_get_top_right_height(r);
        CHECK(isnan(w) || bw == (s == S_FULL ? w : 0));
        CHECK(isnan(h) || th == (s == S_FULL ? h : 0));
      }
      if (s == S_EMPTY) expect_exact(EMPTY_LINE EMPTY_LINE);
      break;
    /* The results are not compared here; the case counts the refusal lines of the six getters, one
       for each on an emptied handle. */
    default:
      calls += 6;
      vexil_border_radius_get_top_left_width(r);
      vexil_border_radius_get_top_left_height(r);
      vexil_border_radius_get_top_right_width(r);
      vexil_border_radius_get_bottom_right_width(r);
      vexil_border_radius_get_bottom_right_height(r);
      vexil_border_radius_get_bottom_left_height(r);
      if (s == S_EMPTY)
        expect_exact(EMPTY_LINE EMPTY_LINE EMPTY_LINE EMPTY_LINE EMPTY_LINE EMPTY_LINE);
      break;
  }
}

OP(border) {
  State s, t;
  int bad;
  switch (op_case = below(5)) {
    case 0: {
      uint32_t style = enum_byte(10, &bad);
      void* h;
      Family f = F_BORDER;
      ++calls;
      switch (op_case = below(3)) {
        case 0: h = vexil_border_side_new(1, 1, 1, 1, style), f = F_SIDE; break;
        case 1: h = vexil_normal_border_uniform(1, 0, 0, 1, style, any_float()); break;
        default:
          h = vexil_normal_border_uniform_size(1, 0, 0, 1, style, any_float(), any_float());
          break;
      }
      CHECK((h == NULL) == bad);
      if (bad) {
        /* Three different functions may have been called, so only the prefix they share is
           required. */
        expect_line("vexil_");
        return;
      }
      keep(f, h);
      break;
    }
    case 1: {
      VexilBorderSide* side = arg(F_SIDE, &s);
      VexilColor* c = arg(F_COLOR, &t);
      uint32_t style;
      calls += 2;
      vexil_border_side_get_color(side, c);
      if (lenient(s)) lenient(t);
      check_stderr();
      style = vexil_border_side_get_style(side);
      CHECK(style <= 9);
      if (!lenient(s)) CHECK(style == 0);
      break;
    }
    case 2: {
      VexilNormalBorder* b = arg(F_BORDER, &s);
      VexilBorderSide* got;
      ++calls;
      switch (op_case = below(4)) {
        case 0: got = vexil_normal_border_get_left(b); break;
        case 1: got = vexil_normal_border_get_top(b); break;
        case 2: got = vexil_normal_border_get_right(b); break;
        default: got = vexil_normal_border_get_bottom(b); break;
      }
      /* lenient() answers 1 only for a full border, so a null or emptied one must give no side; in
         the emptied case it also sets the expected line. */
      CHECK((got != NULL) == lenient(s));
      keep(F_SIDE, got);
      break;
    }
    case 3: {
      VexilNormalBorder* b = arg(F_BORDER, &s);
      VexilBorderSide* side = arg(F_SIDE, &t);
      ++calls;
      switch (op_case = below(4)) {
        case 0: vexil_normal_border_set_left(b, side); break;
        case 1: vexil_normal_border_set_top(b, side); break;
        case 2: vexil_normal_border_set_right(b, side); break;
        default: vexil_normal_border_set_bottom(b, side); break;
      }
      if (lenient(s)) strict(t);
      break;
    }
    default: {
      VexilNormalBorder* b = arg(F_BORDER, &s);
      uint8_t aa = (uint8_t)rnd();
      calls += 2;
      vexil_normal_border_set_anti_alias(b, aa);
      CHECK(vexil_normal_border_get_anti_alias(b) == (s == S_FULL && aa != 0));
      if (s == S_EMPTY) expect_exact(EMPTY_LINE EMPTY_LINE);
      check_stderr();
      if (one_in(2)) {
        VexilBorderRadius* r;
        ++calls;
        r = vexil_normal_border_get_radius(b);
        CHECK((r != NULL) == lenient(s));
        keep(F_RADIUS, r);
      } else {
        VexilBorderRadius* r = arg(F_RADIUS, &t);
        ++calls;
        vexil_normal_border_set_radius(b, r);
        if (lenient(s)) strict(t);
      }
      break;
    }
  }
}

OP(regions) {
  State s, t;
  switch (op_case = below(5)) {
    case 0: {
      VexilComplexClipRegion* r = arg(F_REGION, &s);
      float rect[4] = {-1, -1, -1, -1};
      const float* in = geom(0, 4);
      calls += 2;
      vexil_complex_clip_region_set_bounds(r, in);
      vexil_complex_clip_region_get_bounds(r, rect);
      /* Compared byte for byte, so NaN and negative zero must come back unchanged. After a refused
         pointer the bounds are whatever they were before, which the driver does not know, so
         nothing is compared. */
      if (s == S_FULL && in != NULL) CHECK(memcmp(rect, in, sizeof rect) == 0);
      if (s == S_EMPTY) expect_exact(EMPTY_LINE EMPTY_LINE);
      break;
    }
    case 1: {
      VexilComplexClipRegion* r = arg(F_REGION, &s);
      int bad;
      uint32_t mode = enum_byte(2, &bad);
      /* The mode is a full 32-bit argument, so half of the bad draws use a value that no byte can
         hold. */
      if (bad && one_in(2)) mode = UINT32_MAX;
      calls += 2;
      vexil_complex_clip_region_set_mode(r, mode);
      if (lenient(s) && bad) expect_line("vexil_complex_clip_region_set_mode: ");
      check_stderr();
      CHECK(vexil_complex_clip_region_get_mode(r) <= 1);
      lenient(s);
      break;
    }
    case 2: {
      VexilComplexClipRegion* r = arg(F_REGION, &s);
      VexilBorderRadius* radius = arg(F_RADIUS, &t);
      ++calls;
      if (one_in(2)) {
        vexil_complex_clip_region_get_radii(r, radius);
        if (lenient(s)) lenient(t);
      } else {
        vexil_complex_clip_region_set_radii(r, radius);
        if (lenient(s)) strict(t);
      }
      break;
    }
    case 3: {
      VexilComplexClipRegionVector* v = arg(F_REGION_VECTOR, &s);
      uint64_t before;
      ++calls;
      before = vexil_complex_clip_region_vector_get_size(v);
      lenient(s);
      check_stderr();
      ++calls;
      if (one_in(2)) {
        VexilComplexClipRegion* r = arg(F_REGION, &t);
        vexil_complex_clip_region_vector_add(v, r);
        /* The count rises only when both handles were good. The comparison further down then
           proves that a refused region was not added. */
        if (lenient(s) && strict(t)) before += 1;
      } else {
        VexilBorderRadius* radius = arg(F_RADIUS, &t);
        int bad;
        uint32_t mode = enum_byte(2, &bad);
        vexil_complex_clip_region_vector_add_region(v, any_float(), any_float(), any_float(),
                                                    any_float(), radius, mode);
        if (lenient(s) && strict(t)) {
          if (bad)
            expect_line("vexil_complex_clip_region_vector_add_region: ");
          else
            before += 1;
        }
      }
      check_stderr();
      ++calls;
      CHECK(vexil_complex_clip_region_vector_get_size(v) == before);
      lenient(s);
      break;
    }
    default: {
      VexilComplexClipRegionVector* v = arg(F_REGION_VECTOR, &s);
      uint64_t size, index;
      VexilComplexClipRegion* r;
      ++calls;
      size = vexil_complex_clip_region_vector_get_size(v);
      lenient(s);
      check_stderr();
      /* A third of the draws give size, size + 1 or size + 2, all out of range. For an empty
         vector the other draws give index 0, which equals the size and must be refused too. */
      index = one_in(3) ? size + rnd() % 3 : (size ? rnd() % size : 0);
      if (one_in(8)) index = UINT64_MAX;
      ++calls;
      r = vexil_complex_clip_region_vector_at(v, index);
      if (lenient(s)) {
        CHECK((r != NULL) == (index < size));
        if (index >= size) expect_line("vexil_complex_clip_region_vector_at: index ");
      } else {
        CHECK(r == NULL);
      }
      keep(F_REGION, r);
      break;
    }
  }
}

OP(stops_and_shadows) {
  State s;
  if (one_in(2)) {
    VexilGradientStopVector* v = arg(F_STOP_VECTOR, &s);
    ++calls;
    vexil_gradient_stop_vector_add(v, any_float(), any_float(), 0, 0, 1);
    lenient(s);
  } else if (one_in(2)) {
    VexilShadow* sh = arg(F_SHADOW, &s);
    calls += 3;
    vexil_shadow_set_offset(sh, any_float(), any_float());
    vexil_shadow_set_color(sh, any_float(), 0, 0, 1);
    vexil_shadow_set_blur_radius(sh, any_float());
    if (s == S_EMPTY) expect_exact(EMPTY_LINE EMPTY_LINE EMPTY_LINE);
  } else {
    ++calls;
    keep(F_STOP, vexil_gradient_stop_default());
  }
}

/* ---- Display lists ---- */

OP(builder_create) {
  State s;
  VexilPipelineId* p = arg(F_PIPELINE, &s);
  VexilDisplayListBuilder* b;
  VexilLayoutSize** size = host_cell(sizeof(VexilLayoutSize));
  float w = any_float(), h = any_float();
  ++calls;
  b = vexil_display_list_builder_create(p, w, h);
  CHECK((b != NULL) == strict(s));
  check_stderr();
  ++calls;
  vexil_display_list_get_content_size(b, one_in(6) ? NULL : size);
  /* The width is either the one given or the zero from calloc, which remains when a NULL size was
     passed. */
  if (b != NULL) CHECK((*size)->width == w || isnan(w) || (*size)->width == 0);
  host_cell_free(size);
  keep(F_BUILDER, b);
}

/* A push of each kind with random arguments, at most one of them misused. */
OP(push) {
  State sb, sp, s2, s3;
  VexilDisplayListBuilder* b = arg(F_BUILDER, &sb);
  VexilCommonItemProperties* p = arg(F_PROPS, &sp);
  /* Builder and properties come before the other arguments, and null ones are ignored without a
     line. Expectations about the rest are only set when ok is 1, otherwise they would replace the
     line for these two. */
  int ok = lenient(sb) && lenient(sp);
  int bad = 0, bad2 = 0;
  const float* g1;
  const float* g2;
  /* Done only with full handles, since this extra call would write a line of its own for an
     emptied one. */
  if (ok && one_in(3)) {
    /* give the properties a clip rectangle worth drawing */
    ++calls;
    vexil_common_item_properties_set_clip_rect(p, any_float(), any_float(), any_float(),
                                               any_float());
  }
  ++calls;
  switch (op_case = below(8)) {
    case 0: vexil_display_list_push_rect(b, p, any_float(), 0, 0, 1); break;
    case 1: {
      uint32_t rendering, alpha;
      VexilImageKey* key;
      VexilColor* color;
      g1 = geom(0, 4);
      rendering = enum_byte(3, &bad);
      alpha = enum_byte(2, &bad2);
      key = arg(F_IMAGE_KEY, &s2);
      color = arg(F_COLOR, &s3);
      vexil_display_list_push_image(b, p, g1, (uint8_t)rendering, (uint8_t)alpha, key, color);
      if (ok && g1 && !bad && !bad2) {
        /* Colour is judged after the key, so its line is expected only when the key is full. A
           null rectangle makes the whole push silent. */
        if (strict(s2)) strict(s3);
      } else if (ok && g1)
        expect_line("vexil_display_list_push_image: ");
      break;
    }
    case 2: {
      uint32_t rendering, alpha;
      VexilImageKey* key;
      g1 = geom(0, 4);
      rendering = enum_byte(3, &bad);
      alpha = enum_byte(2, &bad2);
      key = arg(F_IMAGE_KEY, &s2);
      vexil_display_list_push_repeating_image(b, p, g1, any_float(), any_float(), any_float(),
                                              any_float(), (uint8_t)rendering, (uint8_t)alpha, key,
                                              1, 1, 1, 1);
      if (ok && g1 && !bad && !bad2)
        strict(s2);
      else if (ok && g1)
        expect_line("vexil_display_list_push_repeating_image: ");
      break;
    }
    case 3: {
      VexilNormalBorder* border;
      g1 = geom(0, 4);
      g2 = geom(1, 4);
      border = arg(F_BORDER, &s2);
      vexil_display_list_push_normal_border(b, p, g1, g2, border);
      if (ok && g1 && g2) strict(s2);
      break;
    }
    case 4: {
      VexilLayoutVector** offset = one_in(10) ? NULL : host_cell(sizeof(VexilLayoutVector));
      VexilColor* color = arg(F_COLOR, &s2);
      VexilBorderRadius* radius = arg(F_RADIUS, &s3);
      uint32_t mode = enum_byte(2, &bad);
      if (offset) (*offset)->x = any_float();
      if (offset == NULL) misuse_left = 0;
      vexil_display_list_push_box_shadow(b, p, any_float(), any_float(), any_float(), any_float(),
                                         offset, color, any_float(), any_float(), radius,
                                         (uint8_t)mode);
      if (ok) {
        /* The offset is tested first because a null one is reported ahead of a bad colour, radius
           or mode; exactly one line is expected even if one of those was bad as well. */
        if (offset == NULL)
          expect_exact(NULL_LINE);
        else if (strict(s2) && strict(s3) && bad)
          expect_line("vexil_display_list_push_box_shadow: ");
      }
      host_cell_free(offset);
      break;
    }
    case 5: {
      VexilLinearGradient* lg = arg(F_LINEAR, &s2);
      g1 = geom(0, 4);
      g2 = geom(1, 2);
      /* geometry[2] still holds its static zeros, as geom() is only asked for rows 0 and 1. */
      vexil_display_list_push_linear_gradient(b, p, g1, lg, g2, geometry[2]);
      /* A successful push takes the gradient out of its cell. After a refusal nothing is asserted
         about it. The emptied cell stays in the pool. */
      if (ok && g1 && g2 && strict(s2)) CHECK(!is_full(lg));
      break;
    }
    case 6: {
      VexilRadialGradient* rg = arg(F_RADIAL, &s2);
      g1 = geom(0, 4);
      g2 = geom(1, 2);
      vexil_display_list_push_radial_gradient(b, p, g1, rg, geometry[2], g2);
      if (ok && g1 && g2 && strict(s2)) CHECK(!is_full(rg));
      break;
    }
    default: {
      /* a rectangle in a new clip */
      VexilClipId* parent = arg(F_CLIP, &s2);
      VexilSpatialId* spatial = arg(F_SPATIAL, &s3);
      VexilClipId* clip;
      ++calls;
      clip = vexil_display_list_define_clip(b, parent, spatial, any_float(), any_float(),
                                            any_float(), any_float(), NULL, NULL);
      /* Working out ok above may have set a line for emptied properties. This call does not
         receive them, so that expectation is withdrawn and rebuilt from the arguments it does
         receive. */
      expect_kind = EXPECT_SILENT; /* define_clip takes no properties */
      CHECK((clip != NULL) == (lenient(sb) && strict(s2) && strict(s3)));
      if (sb == S_EMPTY) expect_exact(EMPTY_LINE);
      check_stderr();
      /* A non-null clip proves that the builder was full, so with full properties both calls below
         have good arguments and must be silent. */
      if (clip != NULL && p != NULL && sp == S_FULL) {
        calls += 2;
        vexil_common_item_properties_set_clip_id(p, clip);
        vexil_display_list_push_rect(b, p, 0, 1, 0, 1);
      }
      keep(F_CLIP, clip);
      break;
    }
  }
}

OP(clip_and_frames) {
  State sb, s2, s3, s4;
  VexilDisplayListBuilder* b = arg(F_BUILDER, &sb);
  int ok = lenient(sb);
  ++calls;
  switch (op_case = below(5)) {
    case 0: {
      VexilClipId* parent = arg(F_CLIP, &s2);
      VexilSpatialId* spatial = arg(F_SPATIAL, &s3);
      VexilComplexClipRegionVector* regions = NULL;
      VexilImageMask** mask = NULL;
      VexilClipId* clip;
      /* Counts as full when no regions are passed, so the test for an emptied vector below cannot
         succeed by accident. */
      s4 = S_FULL;
      if (one_in(2)) regions = arg(F_REGION_VECTOR, &s4);
      if (one_in(3)) {
        mask = host_cell(sizeof(VexilImageMask));
        (*mask)->width = any_float();
        (*mask)->repeat = (bool)below(2);
      }
      clip = vexil_display_list_define_clip(b, parent, spatial, any_float(), any_float(),
                                            any_float(), any_float(), regions, mask);
      if (ok) {
        int good = strict(s2) && strict(s3);
        if (good && s4 == S_EMPTY) {
          /* an empty regions vector means none, and is silent or reported as an empty cell */
          expect_kind = EXPECT_SILENT;
          s4 = S_FULL;
        }
        CHECK((clip != NULL) == good);
        /* Defining the clip takes the regions, so the vector handed in must be empty afterwards. */
        if (clip != NULL && regions != NULL) CHECK(!is_full(regions));
      } else {
        CHECK(clip == NULL);
      }
      host_cell_free(mask);
      keep(F_CLIP, clip);
      break;
    }
    case 1: {
      VexilSpatialId* parent = arg(F_SPATIAL, &s2);
      const float* origin = geom(0, 2);
      const float* transform = geom(1, 16);
      int bad;
      uint32_t style = enum_byte(2, &bad);
      VexilSpatialId* frame;
      frame = vexil_display_list_builder_push_reference_frame_transform_value(
          b, origin, parent, (uint8_t)style, transform);
      /* A null origin or transform gives no frame and no line. A bad parent gives no frame and its
         refusal, which strict() sets while the condition is evaluated. */
      if (ok && origin && transform && strict(s2)) {
        CHECK((frame == NULL) == bad);
        if (bad) expect_line("vexil_display_list_builder_push_reference_frame_transform_value: ");
      } else {
        CHECK(frame == NULL);
      }
      keep(F_SPATIAL, frame);
      break;
    }
    case 2:
      /* pops past what was pushed are the host's error: refused with a line, nothing written */
      if (one_in(2)) {
        vexil_display_list_builder_pop_reference_frame(b);
        /* How many frames or shadows a pooled builder has open is not tracked here, so both
           outcomes are accepted, but any text must be this refusal. */
        if (ok)
          expect_silent_or_line(
              "vexil_display_list_builder_pop_reference_frame: no reference frame is open (open: ");
      } else {
        vexil_display_list_pop_all_shadows(b);
        if (ok)
          expect_silent_or_line("vexil_display_list_pop_all_shadows: no shadow is open (open: ");
      }
      break;
    case 3: {
      VexilClipId* parent = arg(F_CLIP, &s2);
      VexilSpatialId* spatial = arg(F_SPATIAL, &s3);
      VexilShadow* shadow = arg(F_SHADOW, &s4);
      vexil_display_list_push_shadow(b, parent, spatial, shadow, (uint8_t)rnd());
      if (ok && strict(s2) && strict(s3)) strict(s4);
      break;
    }
    default: {
      const float* a = geom(0, 2);
      const float* c = geom(1, 2);
      VexilGradientStopVector* stops = arg(F_STOP_VECTOR, &s2);
      int bad;
      uint32_t mode = enum_byte(2, &bad);
      void* grad;
      int linear = one_in(2);
      grad = linear
                 ? (void*)vexil_display_list_create_linear_gradient(b, a, c, stops, (uint8_t)mode)
                 : (void*)vexil_display_list_create_radial_gradient(b, a, c, stops, (uint8_t)mode);
      if (ok && a && c && !bad) {
        CHECK((grad != NULL) == strict(s2));
        if (grad != NULL) CHECK(!is_full(stops));
      } else {
        CHECK(grad == NULL);
        if (ok && a && c) {
          expect_line(linear ? "vexil_display_list_create_linear_gradient: "
                             : "vexil_display_list_create_radial_gradient: ");
        }
        /* A refused gradient must leave the stops with the caller, so the host can use them again;
           on success they are taken. */
        if (stops != NULL) CHECK(s2 != S_FULL || is_full(stops));
      }
      keep(linear ? F_LINEAR : F_RADIAL, grad);
      break;
    }
  }
}

/* ---- Transactions ---- */

OP(transaction) {
  State st, s2, s3, s4;
  VexilTransaction* t = arg(F_TXN, &st);
  ++calls;
  switch (op_case = below(8)) {
    case 0: {
      VexilEpoch* e = arg(F_EPOCH, &s2);
      VexilDisplayListBuilder* b = arg(F_BUILDER, &s3);
      vexil_transaction_set_display_list(t, e, any_float(), 0, 0, 1, any_float(), any_float(), b,
                                         (uint8_t)rnd());
      if (strict(st) && strict(s2)) {
        /* With a good transaction and epoch the builder's content moves into the transaction. If
           either was bad the builder must still be full, which the other branch checks. */
        if (strict(s3)) CHECK(!is_full(b));
      } else if (b != NULL && s3 == S_FULL) {
        CHECK(is_full(b));
      }
      break;
    }
    case 1: {
      VexilPipelineId* p = arg(F_PIPELINE, &s2);
      vexil_transaction_set_root_pipeline(t, p);
      if (strict(st)) strict(s2);
      break;
    }
    case 2:
      if (one_in(2))
        vexil_transaction_generate_frame(t);
      else
        vexil_transaction_invalidate_rendered_frame(t);
      strict(st);
      break;
    /* Two of the eight draws come here, so images are tried twice as often as any other single
       case. */
    case 3:
    case 4: {
      /* an image whose descriptor may disagree with its bytes */
      VexilImageKey* key = arg(F_IMAGE_KEY, &s2);
      VexilImageDescriptor* d = arg(F_DESCRIPTOR, &s3);
      VexilImageData* data = arg(F_IMAGE_DATA, &s4);
      int update = one_in(2);
      if (d != NULL && s3 == S_FULL && !one_in(4)) {
        /* a small plausible descriptor: often right, sometimes off by a little */
        calls += 3;
        /* Replaces the pooled descriptor's values with a valid format and sides mostly from 0 to
           19. The data has an unrelated length, so both images that fit their bytes and images
           that do not will occur. */
        vexil_image_descriptor_set_format(d, (uint8_t)(1 + below(8)));
        vexil_image_descriptor_set_size(d, one_in(8) ? any_i32() : (int32_t)below(20),
                                        one_in(8) ? any_i32() : (int32_t)below(20));
        vexil_image_descriptor_set_stride(d, one_in(2) ? 0 : any_i32());
        if (one_in(3)) {
          ++calls;
          vexil_image_descriptor_set_offset(d, one_in(2) ? any_i32() : 0);
        }
      }
      if (update)
        vexil_transaction_update_image(t, key, d, data, any_i32(), any_i32(), any_i32(), any_i32());
      else
        vexil_transaction_add_image(t, key, d, data, (uint16_t)rnd());
      if (lenient(st) && strict(s2) && strict(s3) && strict(s4)) {
        /* a working call takes the data; a refusal leaves it and says why in one line */
        if (is_full(data))
          ++images_refused;
        else
          ++images_taken;
        if (is_full(data)) {
          expect_line(update ? "vexil_transaction_update_image: image "
                             : "vexil_transaction_add_image: image ");
        }
      } else if (data != NULL && s4 == S_FULL) {
        CHECK(is_full(data));
      }
      break;
    }
    case 5: {
      VexilImageKey* key = arg(F_IMAGE_KEY, &s2);
      vexil_transaction_delete_image(t, key);
      if (lenient(st)) strict(s2);
      break;
    }
    case 6: {
      VexilFontKey* key = arg(F_FONT_KEY, &s2);
      int null_array = misuse(10);
      int lie = !null_array && misuse(4);
      HostArray a = host_array(below(512), lie);
      /* Read before the call, because the library clears the flag when it takes the buffer. */
      int owned = (*a.handle)->owned;
      vexil_transaction_add_raw_font(t, key, null_array ? NULL : a.handle, any_u32());
      if (lenient(st) && strict(s2) && !null_array) {
        if (lie) expect_lie(&a);
        /* The library takes the bytes of an owned buffer but leaves the array structure behind,
           with no data and not owned, so host_array_free does not free them twice. A borrowed
           buffer stays attached and is freed by the driver. */
        if (owned && a.has_data)
          CHECK((*a.handle)->data == NULL && !(*a.handle)->owned);
        else
          CHECK((*a.handle)->data == a.borrowed);
      }
      host_array_free(&a);
      break;
    }
    default:
      switch (op_case = below(3)) {
        case 0: vexil_transaction_set_page_zoom(t, any_float()); break;
        case 1: vexil_transaction_set_pinch_zoom(t, any_float()); break;
        default: vexil_transaction_set_pan(t, any_i32(), any_i32()); break;
      }
      lenient(st);
      break;
  }
}

/* ---- Engine handles before start-up ---- */

OP(options) {
  State s;
  /* Options start a worker pool: keep their churn rare. */
  if (one_in(20)) {
    ++calls;
    keep(F_OPTIONS, vexil_renderer_options_default());
    return;
  }
  {
    /* Taken straight from the pool and not through arg(), which would make new options for a
       vacant slot. A vacant slot simply means a null handle here. */
    VexilRendererOptions* o = pool[F_OPTIONS][below(SLOTS)];
    int bad;
    int32_t flag = (int32_t)enum_byte(30, &bad);
    /* The flag is signed, so half of the bad values are negative, from -1 to -100. */
    if (bad && one_in(2)) flag = -1 - (int32_t)below(100);
    if (o == NULL || one_in(4)) o = NULL;
    s = o == NULL ? S_NULL : S_FULL;
    ++calls;
    vexil_renderer_options_debug_flags_insert(o, flag);
    /* Null options are ignored before the flag is looked at, so a bad flag is reported only for
       full options. */
    if (s == S_FULL && bad)
      expect_line("vexil_renderer_options_debug_flags_insert: %d is not a debug flag", flag);
  }
}

OP(notifiers) {
  State s;
  int slot = 0;
  switch (op_case = below(5)) {
    case 0:
      ++calls;
      if (misuse(4)) {
        CHECK(vexil_notifier_callback_create(NULL) == NULL);
        expect_exact("vexil_notifier_callback_create: the callback must not be null\n");
      } else {
        keep_notifier(vexil_notifier_simple_create(), 0);
      }
      break;
    case 1:
    case 2: {
      VexilNotifier* n = arg_at(F_NOTIFIER, &s, &slot);
      /* For a null or emptied handle there is no kind to look up, and 1 is used so that the branch
         for other kinds is skipped. */
      int simple = s == S_FULL ? kind_of_notifier(slot) == 0 : 1;
      uint8_t ready = (uint8_t)rnd();
      calls += 2;
      vexil_notifier_simple_set_ready(n, ready);
      if (s == S_FULL && simple) {
        CHECK(vexil_notifier_simple_is_ready(n) == (ready != 0));
      } else {
        /* Without a simple notifier behind it the question is answered with true, whatever was
           passed to set_ready. */
        CHECK(vexil_notifier_simple_is_ready(n));
        if (s == S_EMPTY)
          expect_exact(EMPTY_LINE EMPTY_LINE);
        else if (s == S_FULL)
          expect_kind = EXPECT_SILENT, expect_text[0] = 0;
      }
      if (s == S_FULL && !simple) {
        /* both calls refuse a notifier of another kind with a line each (read whole: the
         * engine's threads may have logged plenty since the last check) */
        static char got[1 << 16];
        /* Consumes both refusals, so nothing is left for the final check, which expects silence.
           The first must start the text and the second must start a line. */
        take_lines(got, sizeof got);
        CHECK(strstr(got, "vexil_notifier_simple_set_ready: the handle holds ") == got);
        CHECK(strstr(got, "\nvexil_notifier_simple_is_ready: the handle holds ") != NULL);
      }
      break;
    }
    case 3: {
      VexilEventLoop* loop = arg(F_EVENT_LOOP, &s);
      VexilEventLoopProxy* proxy;
      ++calls;
      proxy = vexil_event_loop_create_proxy(loop);
      CHECK((proxy != NULL) == strict(s));
      check_stderr();
      if (proxy != NULL && one_in(2)) {
        VexilNotifier* n;
        ++calls;
        n = vexil_notifier_event_loop_create(proxy);
        /* The notifier takes the proxy's value. The emptied proxy is still kept below, so that a
           later operation can pass a spent one. */
        CHECK(n != NULL && !is_full(proxy));
        keep_notifier(n, 1);
      }
      keep(F_PROXY, proxy);
      calls += 3;
      /* The loop may be null or emptied here, in which case only this call writes something; the
         two run loop calls take no handle. */
      vexil_event_loop_drain(loop);
      vexil_run_loop_main_run_once();
      CHECK(vexil_run_loop_main_fd() >= 0);
      lenient(s);
      break;
    }
    default: {
      VexilEventLoopProxy* proxy = arg(F_PROXY, &s);
      VexilNotifier* n;
      ++calls;
      n = vexil_notifier_event_loop_create(proxy);
      CHECK((n != NULL) == strict(s));
      keep_notifier(n, 1);
      break;
    }
  }
}

OP(external_images) {
  State s, s2;
  VexilExternalImages* images = arg(F_EXTERNAL_IMAGES, &s);
  VexilExternalImageId* id = arg(F_EXTERNAL_ID, &s2);
  /* A width beyond INT32_MAX is the misuse here, since GL sizes are signed. */
  uint32_t w = misuse(6) ? 0x80000000u + below(10) : below(64);
  uint32_t** group = misuse(10) ? NULL : host_cell(sizeof(uint32_t));
  VexilGl* gl = host_gl;
  uint32_t h = below(64);
  if (group != NULL) **group = below(3);
  /* Without a GL context the library handle is null in each call, so a call with otherwise good
     arguments is expected to report the null pointer. */
  if (gl == NULL || misuse(10)) gl = NULL;
  ++calls;
  vexil_external_images_add_gl_texture(images, id, below(100), w, h, group, gl);
  if (lenient(s)) {
    if (strict(s2)) {
      /* The size is judged before the pointers. That order matters when there is no GL handle, as
         a call can then have both a bad width and a null pointer. */
      if (w > INT32_MAX)
        expect_line("vexil_external_images_add_gl_texture: size ");
      else if (group == NULL || gl == NULL)
        expect_exact(NULL_LINE);
    }
  }
  host_cell_free(group);
  if (one_in(20)) {
    ++calls;
    vexil_external_image_handler_drop(NULL);
  }
}

/* The API family: no sender is full until vexil_init fills one, so these calls only meet null and
 * empty handles here, and documents made by vexil_document_id_invalid. */
OP(api) {
  State s, s2, s3;
  VexilRenderApiSender* sender = arg(F_SENDER, &s);
  VexilRenderApi* api;
  ++calls;
  api = vexil_render_api_sender_create_api(sender);
  /* Pooled senders come from vexil_render_api_sender_null, and op_renderer passes them only to
     starts that are refused, so none is ever full. The engine's own sender is kept outside the
     pool. */
  CHECK(api == NULL);
  lenient(s);
  if (s == S_NULL) expect_kind = EXPECT_SILENT;
  check_stderr();
  api = one_in(2) ? NULL : temp_empty(F_API);
  s = api == NULL ? S_NULL : S_EMPTY;
  /* The API handle is already the call's misuse, so documents and transactions are drawn valid. */
  misuse_left = 0;
  ++calls;
  switch (op_case = below(7)) {
    case 0:
      CHECK(vexil_api_add_document(api, any_i32(), any_i32(), (int8_t)rnd()) == NULL);
      strict(s);
      break;
    case 1: {
      VexilDocumentId* d = arg(F_DOCUMENT, &s2);
      vexil_api_set_document_view(api, d, any_i32(), any_i32(), any_i32(), any_i32(), any_float());
      lenient(s);
      break;
    }
    case 2: {
      VexilDocumentId* d = arg(F_DOCUMENT, &s2);
      vexil_api_delete_document(api, d);
      strict(s);
      break;
    }
    case 3:
      switch (op_case = below(3)) {
        case 0: CHECK(vexil_api_generate_image_key(api) == NULL); break;
        case 1: CHECK(vexil_api_generate_font_key(api) == NULL); break;
        default: CHECK(vexil_api_generate_font_instance_key(api) == NULL); break;
      }
      strict(s);
      break;
    case 4: {
      VexilDocumentId* d = arg(F_DOCUMENT, &s2);
      VexilTransaction* t = arg(F_TXN, &s3);
      vexil_api_send_transaction(api, d, t);
      lenient(s);
      /* A transaction sent through a bad API handle must stay with the caller. */
      if (t != NULL && s3 == S_FULL) CHECK(is_full(t));
      break;
    }
    default: {
      VexilDocumentId* d;
      VexilIdNamespace* ns;
      uint32_t id;
      /* This case calls document getters and does not use the API handle, so the budget is given
         back for the document. */
      misuse_left = 1;
      d = arg(F_DOCUMENT, &s2);
      /* Returns a namespace even for a null or emptied document, with id 0, so it has to be kept
         or dropped. */
      ns = vexil_document_id_get_id_namespace(d);
      CHECK(ns != NULL);
      id = vexil_document_id_get_id(d);
      /* documents of a started engine have their API handle's namespace and ids */
      if (s2 != S_FULL) CHECK(vexil_id_namespace_get_id(ns) == 0 && id == 0);
      keep(F_NAMESPACE, ns);
      calls += 2;
      expect_kind = EXPECT_SILENT;
      if (s2 == S_EMPTY) expect_exact(EMPTY_LINE EMPTY_LINE);
      break;
    }
  }
}

/* Declared by the header before every build of the library exports it: called once it does. */
#pragma weak vexil_renderer_render

/* The renderer family. vexil_init is called only in ways that create nothing (one refusal each,
 * or no notifier): every renderer handle here stays empty. */
OP(renderer) {
  State s;
  VexilRenderer* r = arg(F_RENDERER, &s);
  ++calls;
  switch (op_case = below(8)) {
    /* This question is silent even for an emptied renderer, so no expectation is set; the other
       calls in this operation report one. */
    case 0: CHECK(!vexil_renderer_is_ready(r)); break;
    case 1:
      /* The weak symbol is NULL when the library does not export the function, and calling it
         would then crash; update takes its place. */
      if (one_in(2) || vexil_renderer_render == NULL)
        vexil_renderer_update(r);
      else
        vexil_renderer_render(r, any_u32(), any_u32());
      lenient(s);
      break;
    case 2: {
      HamperArray** pixels = vexil_host_byte_array_new();
      VexilHostSize** size = one_in(3) ? NULL : vexil_host_size_new();
      vexil_renderer_read_all_pixels_rgba8(r, one_in(4) ? NULL : pixels, (VexilDeviceSize**)size);
      lenient(s);
      /* Neither output may be touched by a renderer that was never started, whichever of the
         pointers was null. */
      CHECK((*pixels)->data == NULL && (*pixels)->length == 0);
      if (size != NULL) CHECK(vexil_host_size_get(size).width == 0);
      vexil_host_size_drop(size);
      vexil_host_byte_array_drop(pixels);
      calls += 1;
      break;
    }
    case 3: {
      VexilHostSize** size = one_in(3) ? NULL : vexil_host_size_new();
      vexil_renderer_get_device_size(r, (VexilDeviceSize**)size);
      lenient(s);
      vexil_host_size_drop(size);
      break;
    }
    case 4:
      CHECK(vexil_renderer_get_optimal_texture_stride_alignment(r) == 0);
      lenient(s);
      check_stderr();
      ++calls;
      CHECK(vexil_renderer_flush_pipeline_info(r) == NULL);
      lenient(s);
      break;
    case 5:
      CHECK(vexil_renderer_register_external_image_handler(r) == NULL);
      strict(s);
      break;
    case 6: CHECK(vexil_test()); break;
    default: {
      /* vexil_init with one refusal, or without a notifier */
      State so, sn, ss;
      /* Which argument is bad: 0 the GL handle, 1 the options, 2 a missing notifier, which is
         silent, 3 a side beyond INT32_MAX, 4 the renderer, 5 the sender. 6 is turned into 4
         further down. */
      uint32_t fault = below(7);
      VexilGl* gl = fault == 0 ? NULL : host_gl;
      VexilRendererOptions* o = pool[F_OPTIONS][below(SLOTS)];
      VexilNotifier* n;
      VexilRenderApiSender* sender;
      uint32_t w = 16, h = 16;
      int slot = 0;
      if (o == NULL || host_gl == NULL) return;
      so = S_FULL;
      misuse_left = 0;
      if (fault == 1) {
        o = one_in(2) ? NULL : temp_empty(F_OPTIONS);
        so = o == NULL ? S_NULL : S_EMPTY;
      }
      n = fault == 2 ? NULL : arg_at(F_NOTIFIER, &sn, &slot);
      if (fault != 2 && n == NULL) return;
      if (fault == 3) {
        if (one_in(2))
          w = 0x80000000u + below(100);
        else
          h = 0x80000000u + below(100);
      }
      if (fault == 4 || s != S_EMPTY) r = NULL;
      /* Only for fault 5 may the sender come out null. All other faults need a valid sender cell. */
      misuse_left = fault == 5;
      sender = arg(F_SENDER, &ss);
      /* Gives up when the sender does not match the plan: it is null although another fault is
         being tested, or it is not null although it was to be the fault. Going on would mean two
         faults or none. */
      if ((fault != 5) == (ss == S_NULL)) return; /* a sender for every call but its own fault */
      if (fault >= 6) r = NULL, fault = 4;
      /* A null renderer that was not planned would be a second fault, so the call is skipped. */
      if (r == NULL && fault != 4) return;
      calls += 1;
      ++inits;
      vexil_init(gl, n, o, w, h, r, sender);
      if (fault == 0)
        expect_exact(NULL_LINE);
      else if (fault == 1)
        strict(so);
      else if (fault == 3)
        expect_line("vexil_init: size %u x %u exceeds 2147483647; nothing is done", w, h);
      else if (fault == 4)
        expect_exact(NULL_LINE);
      else if (fault == 5)
        expect_exact(NULL_LINE);
      /* A refused start must not take the options or fill the renderer, so the host can try again
         with the same handles. */
      if (fault != 1) CHECK(is_full(o));
      if (r != NULL) CHECK(!is_full(r));
      break;
    }
  }
}

/* API handles of the started engine: documents, keys and transactions sent to documents. */
OP(engine) {
  State s, s2, s3;
  VexilRenderApi* api;
  if (engine_sender == NULL) return;
  api = arg(F_API, &s);
  ++calls;
  switch (op_case = below(6)) {
    case 0: {
      VexilDocumentId* d =
          vexil_api_add_document(api, (int32_t)below(200), (int32_t)below(200), (int8_t)below(3));
      CHECK((d != NULL) == strict(s));
      keep(F_DOCUMENT, d);
      break;
    }
    case 1: {
      VexilDocumentId* d = arg(F_DOCUMENT, &s2);
      vexil_api_set_document_view(api, d, any_i32(), any_i32(), (int32_t)below(200),
                                  (int32_t)below(200), one_in(4) ? any_float() : 1.0f);
      /* A bad API handle is judged before the document, and a null one is silent. */
      if (lenient(s)) strict(s2);
      break;
    }
    case 2: {
      void* key;
      Family f = (Family)(F_IMAGE_KEY + below(3));
      key = f == F_IMAGE_KEY  ? (void*)vexil_api_generate_image_key(api)
            : f == F_FONT_KEY ? (void*)vexil_api_generate_font_key(api)
                              : (void*)vexil_api_generate_font_instance_key(api);
      CHECK((key != NULL) == strict(s));
      keep(f, key);
      break;
    }
    case 3: {
      /* a transaction with a display list of a few items, sent whole */
      VexilDocumentId* d = arg(F_DOCUMENT, &s2);
      VexilTransaction* t = arg(F_TXN, &s3);
      int sent_ok;
      /* Half of the time a root pipeline, a display list and a frame request are added. Otherwise
         the transaction goes out with whatever earlier operations put into it, possibly nothing. */
      if (s3 == S_FULL && one_in(2)) {
        VexilPipelineId* p = vexil_pipeline_id_new(0, below(3));
        VexilDisplayListBuilder* b = vexil_display_list_builder_create(p, 200, 200);
        VexilCommonItemProperties* props = vexil_common_item_properties_default();
        VexilSpatialId* root = vexil_spatial_id_root_scroll_node(p);
        VexilClipId* clip = vexil_clip_id_root(p);
        VexilEpoch* e = vexil_epoch_new(below(100));
        uint32_t i, n = below(6);
        vexil_common_item_properties_set_spatial_id(props, root);
        vexil_common_item_properties_set_clip_id(props, clip);
        for (i = 0; i < n; ++i) {
          vexil_common_item_properties_set_clip_rect(props, any_float(), any_float(), any_float(),
                                                     any_float());
          vexil_display_list_push_rect(b, props, 1, 0, 0, 1);
        }
        vexil_transaction_set_display_list(t, e, 1, 1, 1, 1, 200, 200, b, 0);
        vexil_transaction_set_root_pipeline(t, p);
        vexil_transaction_generate_frame(t);
        calls += 13 + n;
        vexil_epoch_drop(e);
        vexil_clip_id_drop(clip);
        vexil_spatial_id_drop(root);
        vexil_common_item_properties_drop(props);
        vexil_display_list_builder_drop(b);
        vexil_pipeline_id_drop(p);
        /* All the calls above had valid handles and must have been silent. They are checked here,
           before the expectation for sending is set. */
        check_stderr();
      }
      vexil_api_send_transaction(api, d, t);
      sent_ok = lenient(s) && strict(s2) && strict(s3);
      /* Sending takes the transaction exactly when all three handles were good; in the other cases
         it must still be full. */
      if (t != NULL && s3 == S_FULL) CHECK(is_full(t) == !sent_ok);
      break;
    }
    case 4: {
      VexilDocumentId* d = arg(F_DOCUMENT, &s2);
      vexil_api_delete_document(api, d);
      if (strict(s)) strict(s2);
      break;
    }
    default: {
      HamperArray** pixels = vexil_host_byte_array_new();
      VexilHostSize** size = vexil_host_size_new();
      calls += 3;
      vexil_renderer_update(engine_renderer);
      if (vexil_renderer_render != NULL) vexil_renderer_render(engine_renderer, 64, 64);
      vexil_renderer_read_all_pixels_rgba8(engine_renderer, pixels, size);
      /* either a frame of the size written, or nothing before the first frame */
      if ((*pixels)->data != NULL)
        CHECK((*pixels)->length ==
              (size_t)vexil_host_size_get(size).width * vexil_host_size_get(size).height * 4);
      vexil_host_size_drop(size);
      vexil_host_byte_array_drop(pixels);
      /* read-back failures are reported as one line of their own */
      expect_kind = EXPECT_SILENT;
      {
        char got[8192];
        /* The text is judged here because a read-back may or may not write a line. After the
           records are stripped, one line at most is accepted. */
        take_lines(got, sizeof got);
        if (got[0] != '\0') {
          if (strchr(got, '\n') == NULL || strchr(got, '\n')[1] != '\0')
            die("capi_fuzz: update and read-back wrote more than one line:\n%s", got);
        }
      }
      break;
    }
  }
}

/* ---- Frames of any size and lists of any depth, on the live renderer ---- */

/* The host framebuffer's side (the headless context made in setup): the size the engine starts
 * at, so that frames of that size read back whole. */
#define HOST_FB_SIDE 64
/* The deepest list deep_list builds; --depth changes it. */
static uint32_t max_depth = 1000;
/* An API handle and a document of the fuzzer's own for deep lists, made on first use. */
static VexilRenderApi* deep_api;
/* Separate from the pool, so no random drop or delete can reach it while lists are being sent to
   it. deep_list_teardown releases both. */
static VexilDocumentId* deep_document;

/* A side of every kind a host may pass: within the framebuffer, beyond it, near and beyond the
 * drivers' limits, INT32_MAX, zero, and negative values as the host's u32 carries them. */
static uint32_t any_side(void) {
  switch (below(12)) {
    case 0: return 0x7FFFFFFFu;
    case 1: return 40000;
    case 2: return 0;
    /* A draw of 0 gives 0xFFFFFFFF, which is -1 as a signed value. All of these are beyond
       INT32_MAX and must be refused. */
    case 3: return (uint32_t)0 - (1 + below(40000)); /* a negative side */
    case 4: return 16383 + below(3);
    case 5: return HOST_FB_SIDE + 1 + below(300);
    /* Half of all draws end here, within 1 to 64, so that sizes which can be read back stay
       common. */
    default: return 1 + below(HOST_FB_SIDE);
  }
}

/* Keeps, of the whole lines in `text`, the interface's own: from the first "vexil_renderer_" or
 * "Renderer ERRORS: " of each line to its end (an engine thread's record may be cut into the same
 * line). Returns how many there are. */
static int renderer_lines_only(char* text) {
  char* out = text;
  const char* line = text;
  int count = 0;
  while (*line != '\0') {
    const char* nl = strchr(line, '\n');
    size_t len = nl ? (size_t)(nl - line) + 1 : strlen(line);
    const char* a = strstr(line, "vexil_renderer_");
    const char* b = strstr(line, "Renderer ERRORS: ");
    /* strstr searches to the end of the whole text, so a match that lies beyond the current line
       is ignored here and found when its own line is reached. */
    const char* from = a != NULL && a < line + len ? a : NULL;
    if (b != NULL && b < line + len && (from == NULL || b < from)) from = b;
    if (from != NULL) {
      size_t keep = (size_t)(line + len - from);
      memmove(out, from, keep);
      out += keep;
      ++count;
    }
    line += len;
  }
  *out = '\0';
  return count;
}

/* Renders the live renderer at a random size and reads it back into an array of a random kind
 * (a new one, one owning a buffer of the frame's size or of another, one borrowing the host's
 * buffer). A render is refused with one line when a side is beyond INT32_MAX or the driver's
 * limits; a read-back either brings the whole frame, only when it fits the framebuffer, or says
 * why in one line, the array and the size unchanged. */
OP(frame_sizes) {
  static uint8_t borrowed[64];
  uint32_t w, h;
  VexilHostSize previous, device;
  VexilHostSize** size;
  HamperArray** pixels;
  HamperArray before;
  /* as large as check_stderr's: the engine's threads may have logged much since the last check */
  static char got[1 << 16];
  uint32_t kind;
  int lines;
  if (engine_renderer == NULL) return;
  w = any_side();
  /* At least a third of the frames are square, so both sides are often extreme at the same time. */
  h = one_in(3) ? w : any_side();
  op_case = 0;
  calls += 3;
  vexil_renderer_update(engine_renderer);
  size = vexil_host_size_new();
  vexil_renderer_get_device_size(engine_renderer, (VexilDeviceSize**)size);
  /* The size before the render, against which a refused render is compared. */
  previous = vexil_host_size_get(size);
  vexil_host_size_drop(size);
  vexil_renderer_render(engine_renderer, w, h);
  /* Takes the lines away from the usual check. Random sizes may write a refusal or nothing, and
     the tests below decide which of them fits. */
  take_lines(got, sizeof got);
  lines = renderer_lines_only(got);
  size = vexil_host_size_new();
  ++calls;
  vexil_renderer_get_device_size(engine_renderer, (VexilDeviceSize**)size);
  device = vexil_host_size_get(size);
  /* At most one line; a refusal changes nothing (the lines are checked when they came whole:
   * an engine thread's record may garble one). */
  CHECK(lines <= 1);
  /* Includes the negative sides. The size must stay as it was; the wording is checked only if the
     line was found. */
  if (w > 0x7FFFFFFFu || h > 0x7FFFFFFFu) {
    char line[128];
    snprintf(line, sizeof line,
             "vexil_renderer_render: size %u x %u exceeds 2147483647; nothing is done", w, h);
    CHECK(device.width == previous.width && device.height == previous.height);
    if (lines == 1) CHECK(strncmp(got, line, strlen(line)) == 0);
  } else if (w > 20000 || h > 20000) {
    char prefix[96];
    snprintf(prefix, sizeof prefix, "vexil_renderer_render: size %u x %u exceeds the device's ", w,
             h);
    CHECK(device.width == previous.width && device.height == previous.height);
    if (lines == 1) CHECK(strncmp(got, prefix, strlen(prefix)) == 0);
  } else if (device.width != (int32_t)w || device.height != (int32_t)h) {
    /* refused at the driver's limits */
    CHECK(device.width == previous.width && device.height == previous.height);
    CHECK(w > 8192 || h > 8192);
  }

  /* Together with this check the values -7 and -9 written below cannot be mistaken for a real
     size, so they show whether the read-back wrote its result. */
  CHECK(device.width >= 0 && device.height >= 0);
  (*size)->width = -7;
  (*size)->height = -9;
  pixels = vexil_host_byte_array_new();
  /* Kind of the output array: 0 new and without a buffer, 1 owning a buffer of exactly the frame's
     size, 2 owning one of another size, 3 pointing at the static buffer. */
  op_case = kind = below(4);
  if (kind == 1 || kind == 2) {
    size_t n = (size_t)device.width * (size_t)device.height * 4;
    /* Kind 1 falls back to a random size when the frame is empty or needs more than 64 MiB; a
       frame of 4096 x 4096 at 4 bytes a pixel is exactly at that limit and still gets its own
       size. The in-place test below compares capacities, so it allows for this. */
    if (kind == 2 || n == 0 || n > (64u << 20)) n = 1 + below(4096);
    (*pixels)->data = malloc(n);
    /* A known pattern, so that a refused read-back can be shown to have left the first and last
       byte alone. */
    memset((*pixels)->data, 0xC3, n);
    (*pixels)->length = (*pixels)->capacity = n;
  } else if (kind == 3) {
    memset(borrowed, 0xC3, sizeof borrowed);
    (*pixels)->data = borrowed;
    (*pixels)->length = (*pixels)->capacity = sizeof borrowed;
    (*pixels)->owned = false;
  }
  /* A copy of the structure and not of the bytes: the pointer, length, capacity and ownership as
     they were before the call. */
  before = **pixels;
  ++calls;
  vexil_renderer_read_all_pixels_rgba8(engine_renderer, pixels, (VexilDeviceSize**)size);
  take_lines(got, sizeof got);
  lines = renderer_lines_only(got);
  /* The results tell what happened (an engine thread's record may garble the line): the size
   * handle is written exactly when the frame came back. */
  if ((*size)->width != -7 || (*size)->height != -9) {
    const size_t n = (size_t)device.width * (size_t)device.height * 4;
    /* A frame larger than the framebuffer on either side cannot be read whole, so getting one back
       is a failure in itself. */
    if (device.width > HOST_FB_SIDE || device.height > HOST_FB_SIDE)
      die("capi_fuzz: frame_sizes: a frame of %d x %d (array kind %u) was read back from the "
          "%d x %d framebuffer; lines:\n%s",
          device.width, device.height, kind, HOST_FB_SIDE, HOST_FB_SIDE, got);
    CHECK(lines == 0);
    CHECK((*size)->width == device.width && (*size)->height == device.height);
    CHECK((*pixels)->length == n && (*pixels)->capacity == n);
    /* The flag is unchanged even when a borrowed array received a buffer of the library's making,
       so for kind 3 the driver has to free that buffer itself at the end. */
    CHECK((*pixels)->owned == before.owned);
    if (n > 0) CHECK((*pixels)->data != borrowed && (*pixels)->data != NULL);
    /* an owned buffer of the frame's own size is written in place */
    if (kind == 1 && before.capacity == n) CHECK((*pixels)->data == before.data);
  } else {
    /* refused, or nothing rendered yet: the array is as it was */
    CHECK((*pixels)->data == before.data && (*pixels)->length == before.length &&
          (*pixels)->capacity == before.capacity && (*pixels)->owned == before.owned);
    /* Reading through the old pointer is allowed because the check above has shown that it is
       still the array's buffer. */
    if (before.length > 0) CHECK(before.data[0] == 0xC3 && before.data[before.length - 1] == 0xC3);
    /* a frame within the framebuffer always reads back, once one was rendered */
    if (device.width <= HOST_FB_SIDE && device.height <= HOST_FB_SIDE)
      CHECK(lines == 0 && device.width == 0 && device.height == 0);
    CHECK(lines <= 1);
    if (lines == 1) {
      /* 38 is the length of this prefix with its colon and space. */
      CHECK(strncmp(got, "vexil_renderer_read_all_pixels_rgba8: ", 38) == 0);
      CHECK(strstr(got, "; the array and the size are unchanged") != NULL);
    }
  }
  /* The order counts: first a buffer that replaced the static one is freed, then the pointer is
     cleared in an array that does not own its data, and only then is the array dropped. */
  if (kind == 3 && (*pixels)->data != borrowed) free((*pixels)->data);
  if (!(*pixels)->owned) (*pixels)->data = NULL;
  vexil_host_byte_array_drop(pixels);
  vexil_host_size_drop(size);
  calls += 2;
}

/* A display list nested as deep as --depth allows (mostly shallow): reference frames, clips and
 * shadows, each inside the last, with a rectangle at the bottom, sent to a document of its own
 * and drawn. Nothing is misused, so everything is silent. */
OP(deep_list) {
  static const float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  static const float kOrigin[2] = {1, 1};
  VexilPipelineId* p;
  VexilDisplayListBuilder* b;
  VexilCommonItemProperties* props;
  VexilSpatialId** spatials;
  VexilClipId** clips;
  VexilSpatialId* spatial;
  VexilClipId* clip;
  VexilShadow* shadow;
  VexilTransaction* t;
  VexilEpoch* e;
  uint32_t depth, i, frames = 0, nclips = 0, shadows = 0;
  if (engine_sender == NULL) return;
  /* Made once and reused for all deep lists until teardown, so the document receives one list
     after another. */
  if (deep_api == NULL) {
    deep_api = vexil_render_api_sender_create_api(engine_sender);
    deep_document = vexil_api_add_document(deep_api, 64, 64, 0);
    vexil_api_set_document_view(deep_api, deep_document, 0, 0, 64, 64, 1.0f);
    calls += 3;
  }
  depth = one_in(8) ? 1 + below(max_depth) : 1 + below(64);
  /* The depth is recorded as the case, so a message about time or memory also tells how deep the
     list was. */
  op_case = depth;
  p = vexil_pipeline_id_new(0, 1);
  b = vexil_display_list_builder_create(p, 64, 64);
  props = vexil_common_item_properties_default();
  shadow = vexil_shadow_default();
  /* One entry for the root and one for each level, since all levels may turn out to be of the same
     kind. */
  spatials = malloc(sizeof *spatials * (depth + 1));
  clips = malloc(sizeof *clips * (depth + 1));
  spatial = spatials[0] = vexil_spatial_id_root_scroll_node(p);
  clip = clips[0] = vexil_clip_id_root(p);
  calls += 6;
  /* Frames and clips form two chains that grow side by side: a new frame hangs from the innermost
     frame, a new clip from the innermost clip within the innermost frame. All handles are stored
     for dropping after the list is sent. */
  for (i = 0; i < depth; ++i) {
    switch (below(3)) {
      case 0:
        spatial = spatials[++frames] =
            vexil_display_list_builder_push_reference_frame_transform_value(b, kOrigin, spatial, 0,
                                                                            kIdentity);
        CHECK(spatial != NULL);
        break;
      case 1:
        clip = clips[++nclips] =
            vexil_display_list_define_clip(b, clip, spatial, 0, 0, 60, 60, NULL, NULL);
        CHECK(clip != NULL);
        break;
      default:
        vexil_display_list_push_shadow(b, clip, spatial, shadow, 0);
        ++shadows;
        break;
    }
  }
  calls += depth;
  vexil_common_item_properties_set_spatial_id(props, spatial);
  vexil_common_item_properties_set_clip_id(props, clip);
  vexil_common_item_properties_set_clip_rect(props, 0, 0, 8, 8);
  vexil_display_list_push_rect(b, props, 0, 0, 1, 1);
  /* One call closes all open shadows, while reference frames need one pop each. Everything is
     closed before the builder is handed to the transaction, and as each pop matches a push, all
     must be silent. */
  if (shadows > 0) vexil_display_list_pop_all_shadows(b);
  for (i = 0; i < frames; ++i) vexil_display_list_builder_pop_reference_frame(b);
  calls += 4 + frames;
  t = vexil_transaction_create();
  e = vexil_epoch_new(below(100));
  vexil_transaction_set_display_list(t, e, 1, 1, 1, 1, 64, 64, b, 0);
  vexil_transaction_set_root_pipeline(t, p);
  vexil_transaction_generate_frame(t);
  vexil_api_send_transaction(deep_api, deep_document, t);
  calls += 6;
  /* The comparison is <= because entry 0 holds the root and the pushed ones follow at 1 to frames;
     the clips are laid out likewise. */
  for (i = 0; i <= frames; ++i) vexil_spatial_id_drop(spatials[i]);
  for (i = 0; i <= nclips; ++i) vexil_clip_id_drop(clips[i]);
  free(spatials);
  free(clips);
  vexil_transaction_drop(t);
  vexil_epoch_drop(e);
  vexil_shadow_drop(shadow);
  vexil_common_item_properties_drop(props);
  vexil_display_list_builder_drop(b);
  vexil_pipeline_id_drop(p);
  calls += 8 + frames + nclips;
}

/* Must run while the engine is still alive, so teardown calls it before it ends the renderer.
   Clearing the pointers lets deep_list make a new pair if it runs again. */
static void deep_list_teardown(void) {
  if (deep_api == NULL) return;
  vexil_api_delete_document(deep_api, deep_document);
  vexil_document_id_drop(deep_document);
  vexil_render_api_drop(deep_api);
  deep_api = NULL;
  deep_document = NULL;
}

/* ---- Budgets: the time and memory of each operation ---- */

/* --call-seconds: an operation running longer ends the run, naming it. */
static unsigned call_seconds = 30;
/* --call-mb: how much one operation may raise the peak resident memory; --total-mb: the peak of
 * the whole run. */
static long call_mb = 768, total_mb = 6144;
static long peak_before_kb;

/* On Linux ru_maxrss is in kilobytes and is a high-water mark that does not fall. If it cannot be
   read, 0 is returned, and neither memory budget can then be exceeded. */
static long peak_resident_kb(void) {
  struct rusage usage;
  if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  return usage.ru_maxrss;
}

/* Writes directly to the saved standard error, as the operation is still running and may hold
   anything. The abort then goes through on_abort, which shows the captured output. */
static void on_alarm(int sig) {
  char text[256];
  int n;
  (void)sig;
  n = snprintf(text, sizeof text,
               "capi_fuzz: %s (case %u) ran longer than %u seconds, after %lld calls\n", op_name,
               op_case, call_seconds, calls);
  if (n > 0 && write(err_fd, text, (size_t)n < sizeof text ? (size_t)n : sizeof text - 1)) {
  }
  abort();
}

static void budget_begin(void) {
  peak_before_kb = peak_resident_kb();
  /* alarm(0) cancels instead of starting a timer, so --call-seconds 0 turns the time budget off. */
  alarm(call_seconds);
}

static void budget_end(void) {
  long peak;
  alarm(0);
  peak = peak_resident_kb();
  /* Because a peak is compared, an operation that stays under the earlier peak counts as zero.
     Going from 500 MB to 1300 MB is a rise of 819200 kB, above the default of 768 * 1024 = 786432
     kB, and ends the run. */
  if (peak - peak_before_kb > call_mb * 1024)
    die("capi_fuzz: %s (case %u) raised the peak resident memory by %ld MB (budget %ld MB), "
        "after %lld calls\n",
        op_name, op_case, (peak - peak_before_kb) / 1024, call_mb, calls);
  if (peak > total_mb * 1024)
    die("capi_fuzz: %s (case %u) took the peak resident memory to %ld MB (budget %ld MB), after "
        "%lld calls\n",
        op_name, op_case, peak / 1024, total_mb, calls);
}

/* Drops a random pooled handle, full or spent. */
OP(drop) {
  Family f = (Family)below(F_COUNT);
  uint32_t slot = below(SLOTS);
  /* New options start a worker pool, so they are left in place here, as op_options keeps their
     number of creations low. */
  if (f == F_OPTIONS) return;
  if (pool[f][slot] != NULL) drop_handle(f, pool[f][slot]);
  pool[f][slot] = NULL;
  if (one_in(4)) drop_handle(f, NULL);
}

typedef struct Op {
  /* A row of the table of operations: the name shown in messages, the function, and how often it
     is picked compared with the others. */
  const char* name;
  void (*run)(void);
  uint32_t weight;
} Op;

/* The same word is turned into the text and pasted into the function's name, so a message always
   names the operation that ran. */
#define ENTRY(name, weight) \
  { #name, op_##name, weight }
static const Op ops[] = {
    ENTRY(pipeline, 2),
    ENTRY(clip, 3),
    ENTRY(spatial, 3),
    ENTRY(keys, 3),
    ENTRY(scalars, 2),
    ENTRY(descriptor, 4),
    ENTRY(image_data, 4),
    ENTRY(external, 3),
    ENTRY(enum_names, 2),
    ENTRY(props, 4),
    ENTRY(radius, 2),
    ENTRY(border, 3),
    ENTRY(regions, 4),
    ENTRY(stops_and_shadows, 3),
    ENTRY(builder_create, 2),
    ENTRY(push, 12),
    ENTRY(clip_and_frames, 6),
    ENTRY(transaction, 10),
    ENTRY(options, 1),
    ENTRY(notifiers, 3),
    ENTRY(external_images, 2),
    ENTRY(api, 3),
    ENTRY(renderer, 3),
    ENTRY(engine, 8),
    ENTRY(frame_sizes, 3),
    ENTRY(deep_list, 1),
    ENTRY(drop, 6),
};
#undef ENTRY

/* Summed in setup. It must be set before run_one, because below(0) would divide by zero. */
static uint32_t total_weight;

static void run_one(void) {
  /* Walks the table, subtracting weights. A pick of 6 passes pipeline (2) and clip (3), leaving 1,
     which is below the 3 of spatial. As the pick is smaller than the sum, the walk stops within
     the table. */
  uint32_t pick = below(total_weight);
  size_t i = 0;
  while (pick >= ops[i].weight) pick -= ops[i++].weight;
  op_name = ops[i].name;
  /* Budget and expectation are reset before each operation, so nothing an earlier one left behind
     can affect it. */
  misuse_left = 1;
  expect_kind = EXPECT_SILENT;
  budget_begin();
  ops[i].run();
  /* Judges the operation's last call. The temporary cells are dropped after this, because they
     were its arguments. */
  check_stderr();
  drop_temps();
  check_stderr(); /* dropping null and empty cells is silent */
  budget_end();
}

/* A sanitizer that halts writes its report into the capture: each runtime (GCC's UBSan is a
 * library apart from ASan's) shows it on the real standard error before it exits. */
static void show_capture_tail(void) {
  char tail[8192];
  long end = stderr_end();
  size_t n = read_since(end - capture_start > 8000 ? end - 8000 : capture_start, tail, sizeof tail);
  if (write(err_fd, tail, n)) {
  }
}

/* Weak, so the address is NULL in a build without a sanitizer runtime; setup tests it before the
   call. */
void __sanitizer_set_death_callback(void (*callback)(void)) __attribute__((weak));

static void on_sanitizer_death(const char* library) {
  /* RTLD_NOLOAD gives a handle only if the library is already in the process, so a run without
     that sanitizer does not load it. */
  void* lib = dlopen(library, RTLD_NOW | RTLD_NOLOAD);
  void* sym = lib != NULL ? dlsym(lib, "__sanitizer_set_death_callback") : NULL;
  if (sym != NULL) {
    void (*set_callback)(void (*)(void));
    /* ISO C defines no conversion from void* to a function pointer, so the bytes of the pointer
       are copied instead. */
    memcpy(&set_callback, &sym, sizeof set_callback);
    set_callback(show_capture_tail);
  }
  if (lib != NULL) dlclose(lib);
}

/* Set by --engine and read once in setup, so the arguments must be parsed first. */
static int start_engine = 0;

static void setup(void) {
  size_t i;
  /* A capture file means that everything is already in place. libFuzzer calls this for each input,
     and the redirection must happen only once. */
  if (capture != NULL) return;
  for (i = 0; i < sizeof ops / sizeof ops[0]; ++i) total_weight += ops[i].weight;
  out_fd = dup(1);
  {
    /* vexil_init prints the GL version on standard output each time */
    FILE* null_out = fopen("/dev/null", "w");
    if (null_out != NULL) {
      fflush(stdout);
      dup2(fileno(null_out), 1);
      fclose(null_out);
    }
  }
  err_fd = dup(2);
  /* Up to the dup2 near the end, descriptor 2 is still the real standard error, so failures in
     setup are reported with ordinary stdio. */
  capture = tmpfile();
  if (err_fd < 0 || capture == NULL) {
    perror("capi_fuzz");
    exit(2);
  }
  /* The variable only has to exist; its value is not read. Without a context the engine is not
     started, and the operations that need a GL handle return early or pass null. */
  host_context = getenv("CAPI_FUZZ_NO_GL")
                     ? NULL
                     : vexil_host_context_new(VEXIL_HOST_GLES, HOST_FB_SIDE, HOST_FB_SIDE);
  host_gl = vexil_host_context_gl(host_context);
  if (start_engine && host_gl != NULL) {
    VexilNotifier* notifier = vexil_notifier_simple_create();
    VexilRendererOptions* options = vexil_renderer_options_default();
    engine_renderer = vexil_renderer_null();
    engine_sender = vexil_render_api_sender_null();
    vexil_init(host_gl, notifier, options, 64, 64, engine_renderer, engine_sender);
    vexil_notifier_simple_drop(notifier);
    vexil_renderer_options_drop(options);
    /* A start that failed ends the run with status 2 here, instead of letting the engine
       operations run on an empty renderer. */
    if (!vexil_renderer_is_ready(engine_renderer)) {
      fprintf(stderr, "capi_fuzz: the engine did not start\n");
      exit(2);
    }
  }
  fflush(stderr);
  if (__sanitizer_set_death_callback != NULL) __sanitizer_set_death_callback(show_capture_tail);
  on_sanitizer_death("libubsan.so.1");
  /* From here on everything the library or its threads write to descriptor 2 goes into the
     capture. err_fd was duplicated earlier and still leads to the real one. */
  dup2(fileno(capture), 2);
  /* Installed last, since both handlers write to err_fd and on_abort reads the capture. */
  signal(SIGABRT, on_abort);
  signal(SIGALRM, on_alarm);
}

/* The order runs from dependents to owners: pooled handles, then the deep list's document and API
   handle, then the engine's sender and renderer. */
static void teardown(void) {
  int f, s;
  for (f = 0; f < F_COUNT; ++f) {
    for (s = 0; s < SLOTS; ++s) {
      if (pool[f][s] != NULL) drop_handle((Family)f, pool[f][s]);
      pool[f][s] = NULL;
    }
  }
  deep_list_teardown();
  op_name = "teardown";
  /* All the drops above had to be silent. This check comes before the engine is stopped, so what
     the shutdown writes is not judged. */
  check_stderr();
  if (engine_renderer != NULL) {
    vexil_render_api_sender_drop(engine_sender);
    vexil_renderer_deinit(engine_renderer);
    /* Cleared so that operations run later find no engine and return at once. */
    engine_sender = NULL;
    engine_renderer = NULL;
  }
}

#ifdef VEXIL_LIBFUZZER
int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
/* One input is one complete run: operations go on until its bytes are used up, and teardown then
   empties the pools, so that an input gives the same calls whatever ran before it. */
int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  setup();
  input_bytes = data;
  input_left = size;
  while (input_left > 0) run_one();
  teardown();
  return 0;
}
#else
int main(int argc, char** argv) {
  unsigned long long seed = 1;
  double seconds = 2.0;
  long long max_calls = -1;
  int i;
  struct timespec start, now;
  for (i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--seed") == 0 && i + 1 < argc) {
      seed = strtoull(argv[++i], NULL, 10);
    } else if (strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      seconds = strtod(argv[++i], NULL);
    } else if (strcmp(argv[i], "--engine") == 0) {
      start_engine = 1;
    } else if (strcmp(argv[i], "--calls") == 0 && i + 1 < argc) {
      max_calls = strtoll(argv[++i], NULL, 10);
    } else if (strcmp(argv[i], "--depth") == 0 && i + 1 < argc) {
      max_depth = (uint32_t)strtoul(argv[++i], NULL, 10);
      /* The depth is drawn with below(max_depth), which needs at least 1. */
      if (max_depth == 0) max_depth = 1;
    } else if (strcmp(argv[i], "--call-seconds") == 0 && i + 1 < argc) {
      call_seconds = (unsigned)strtoul(argv[++i], NULL, 10);
    } else if (strcmp(argv[i], "--call-mb") == 0 && i + 1 < argc) {
      call_mb = strtol(argv[++i], NULL, 10);
    } else if (strcmp(argv[i], "--total-mb") == 0 && i + 1 < argc) {
      total_mb = strtol(argv[++i], NULL, 10);
    } else {
      fprintf(stderr,
              "usage: %s [--seed N] [--seconds S] [--calls N] [--engine] [--depth N] "
              "[--call-seconds S] [--call-mb MB] [--total-mb MB]\n",
              argv[0]);
      return 2;
    }
  }
  /* The odd multiplier sends neighbouring seeds to distant states. */
  rng_state = seed * 0x9E3779B97F4A7C15ull + 1;
  setup();
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    long long n;
    /* The clock and the call limit are looked at after each block of 256 operations. A run
       therefore makes at least 256, and ends somewhat beyond the limit that was given. */
    for (n = 0; n < 256; ++n) run_one();
    clock_gettime(CLOCK_MONOTONIC, &now);
    /* Once --calls is given, it alone decides the end and --seconds is ignored. That makes a run
       repeatable, as the time limit depends on the machine's speed. */
    if (max_calls >= 0 && calls >= max_calls) break;
    if (max_calls < 0 &&
        (double)(now.tv_sec - start.tv_sec) + (double)(now.tv_nsec - start.tv_nsec) / 1e9 >=
            seconds)
      break;
  }
  teardown();
  vexil_host_gl_drop(host_gl);
  vexil_host_context_free(host_context);
  fflush(stderr);
  dup2(err_fd, 2);
  /* Flushed while descriptor 1 still points at /dev/null, so text the library left in the stdio
     buffer is discarded and not printed ahead of the closing line. */
  fflush(stdout);
  dup2(out_fd, 1);
  /* Reached only if no check failed, because each failure aborts; the status is then 0. The counts
     show whether the run got to the deeper paths, such as images that were actually taken. */
  printf(
      "capi_fuzz: seed %llu: %lld calls, %lld checked (images taken %lld, refused %lld; "
      "inits %lld), %lld engine log lines, clean\n",
      seed, calls, checked, images_taken, images_refused, inits, log_lines);
  return 0;
}
#endif
