#include "bytewise/src/codec.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tests/support/death/exact_text.h"

#include <array>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace bytewise_test {

enum class Mode : uint8_t { Clip, ClipOut };
BYTEWISE_ENUM(Mode, 1)

enum class Style : uint8_t { None, Solid, Dotted, Dashed };
BYTEWISE_ENUM_NAMED(Style, "LineStyle", 3)

struct Stop {
  float offset = 0;
  std::array<float, 4> color{};
  bool operator==(const Stop&) const = default;
  BYTEWISE_FIELDS(offset, color)
};

struct Empty {
  bool operator==(const Empty&) const = default;
};
struct Pair {
  uint64_t index = 0;
  uint32_t a = 0, b = 0;
  bool operator==(const Pair&) const = default;
  BYTEWISE_FIELDS(index, a, b)
};
using Shape = std::variant<Empty, Pair, Stop>;
BYTEWISE_UNION(Shape, 2)

// An item-like union as large as the list's red zone: one byte for its smallest variant.
struct Blob {
  std::array<uint8_t, 195> bytes{};
  BYTEWISE_FIELDS(bytes)
};
using Largest = std::variant<Empty, Blob>;
BYTEWISE_UNION(Largest, 1)

struct Item {
  uint8_t u8 = 0;
  uint16_t u16 = 0;
  int32_t i32 = 0;
  uint64_t u64 = 0;
  bool flag = false;
  Mode mode = Mode::Clip;
  std::optional<uint32_t> tag;
  Shape shape;
  std::optional<Shape> maybe_shape;
  bool operator==(const Item&) const = default;
  BYTEWISE_FIELDS(u8, u16, i32, u64, flag, mode, tag, shape, maybe_shape)
};

// Records whose encoding is their memory image, and ones whose encoding is not.
struct InOrder {
  float a = 0;
  uint32_t b = 0;
  bool operator==(const InOrder&) const = default;
  BYTEWISE_FIELDS(a, b)
};
struct Swapped {
  float a = 0;
  uint32_t b = 0;
  bool operator==(const Swapped&) const = default;
  BYTEWISE_FIELDS(b, a)
};
struct Partial {
  float a = 0;
  float b = 0;
  BYTEWISE_FIELDS(a)
};
struct Padded {
  uint8_t a = 0;
  uint32_t b = 0;
  BYTEWISE_FIELDS(a, b)
};

}  // namespace bytewise_test

namespace bytewise {
namespace {

using namespace bytewise_test;

// Sizes are the largest encodings: a union takes its largest alternative, an optional its flag.
static_assert(max_size_of<Stop> == 20);
static_assert(max_size_of<Empty> == 0);
static_assert(max_size_of<Pair> == 16);
static_assert(max_size_of<Shape> == 21);
static_assert(max_size_of<std::optional<Shape>> == 22);
static_assert(max_size_of<Item> == 1 + 2 + 4 + 8 + 1 + 1 + 5 + 21 + 22);
static_assert(max_size_of<size_t> == 8);
static_assert(max_size_of<Largest> == kDisplayItemMaxSize);
static_assert(!Encodable<std::string>);

// Only records that tile their object in listed order, with fields that are plain themselves, are
// copied whole; bools and enums are not plain, since reading checks them.
static_assert(plain_layout<InOrder> && plain_layout<Stop> && plain_layout<Pair>);
static_assert(!plain_layout<Swapped> && !plain_layout<Partial> && !plain_layout<Padded>);
static_assert(!plain_layout<bool> && !plain_layout<Mode> && !plain_layout<Item>);

using vx_test::exact;

template <typename T>
Bytes encode(const T& value) {
  Bytes bytes;
  poke_into_vec(value, bytes);
  return bytes;
}

template <typename T>
T decode_padded(Bytes bytes, size_t* used = nullptr) {
  size_t len = bytes.size();
  bytes.resize(len + max_size_of<T> + 1, 0);
  T value{};
  ByteSlice rest = peek_from_slice(ByteSlice(bytes), value);
  if (used) *used = bytes.size() - rest.size();
  return value;
}

TEST(CodecTest, ScalarsAreLittleEndianWithoutPadding) {
  Item item;
  item.u8 = 0xAB;
  item.u16 = 0x1234;
  item.i32 = -2;
  item.u64 = 0x0102030405060708ULL;
  item.flag = true;
  item.mode = Mode::ClipOut;
  item.tag = 0xDEADBEEF;
  item.shape = Pair{7, 1, 2};
  Bytes bytes = encode(item);
  const Bytes expected = {
      0xAB,                                            // u8
      0x34, 0x12,                                      // u16
      0xFE, 0xFF, 0xFF, 0xFF,                          // i32 -2
      0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // u64
      0x01,                                            // bool
      0x01,                                            // enum tag
      0x01, 0xEF, 0xBE, 0xAD, 0xDE,                    // optional present + u32
      0x01,                                            // union tag: Pair
      7,    0,    0,    0,    0,    0,    0,    0,    1, 0, 0, 0, 2, 0, 0, 0,  // Pair fields
      0x00,                                                                    // optional absent
  };
  EXPECT_EQ(bytes, expected);
  size_t used = 0;
  EXPECT_EQ(decode_padded<Item>(bytes, &used), item);
  EXPECT_EQ(used, expected.size());
}

TEST(CodecTest, RecordsEncodeInTheirListedOrderWhateverTheirLayout) {
  const Bytes in_order = {0, 0, 0x80, 0x3F, 7, 0, 0, 0};
  EXPECT_EQ(encode(InOrder{1.0f, 7}), in_order);
  EXPECT_EQ(encode(Swapped{1.0f, 7}), (Bytes{7, 0, 0, 0, 0, 0, 0x80, 0x3F}));
  EXPECT_EQ(encode(Partial{1.0f, 2.0f}), (Bytes{0, 0, 0x80, 0x3F}));
  EXPECT_EQ(encode(Padded{9, 7}), (Bytes{9, 7, 0, 0, 0}));
  EXPECT_EQ(decode_padded<Swapped>({7, 0, 0, 0, 0, 0, 0x80, 0x3F}), (Swapped{1.0f, 7}));
  EXPECT_EQ(decode_padded<InOrder>(in_order), (InOrder{1.0f, 7}));
  // Arrays of plain records are copied whole too.
  const std::vector<InOrder> elements = {{1.0f, 7}, {1.0f, 7}};
  Bytes array;
  poke_extend_vec(elements, array);
  EXPECT_EQ(array, (Bytes{0, 0, 0x80, 0x3F, 7, 0, 0, 0, 0, 0, 0x80, 0x3F, 7, 0, 0, 0}));
}

TEST(CodecTest, RoundTripsUnionsAndOptionalsOfEveryShape) {
  const Shape shapes[] = {Empty{}, Pair{~0ULL, 3, 4}, Stop{0.5f, {1, 0, 0.25f, 1}}};
  for (const Shape& s : shapes) {
    for (bool present : {false, true}) {
      Item item;
      item.shape = s;
      if (present) item.maybe_shape = s;
      EXPECT_EQ(decode_padded<Item>(encode(item)), item) << s.index() << present;
    }
  }
  // A field-less alternative is its tag alone.
  EXPECT_EQ(encode(Shape{Empty{}}), Bytes{0});
}

TEST(CodecTest, BoolReadsAnyNonZeroByteAsTrue) {
  for (uint8_t byte : {uint8_t{1}, uint8_t{7}, uint8_t{255}}) {
    Bytes bytes(2, 0);
    bytes[0] = byte;
    bool value = false;
    peek_from_slice(ByteSlice(bytes), value);
    EXPECT_TRUE(value) << int(byte);
  }
  EXPECT_EQ(encode(true), Bytes{1});
}

TEST(CodecTest, DecodingOverwritesAPresentOptionalAndClearsAnAbsentOne) {
  std::optional<uint32_t> value = 99;
  Bytes bytes = encode(std::optional<uint32_t>{});
  bytes.resize(8, 0);
  peek_from_slice(ByteSlice(bytes), value);
  EXPECT_FALSE(value.has_value());
}

TEST(CodecTest, PeekNeedsMoreThanTheMaximumSize) {
  // A one-byte value of a type whose maximum is 21 bytes decodes from 22 bytes, whatever its
  // actual length, and leaves the rest.
  Bytes bytes(22, 0);
  Shape s = Pair{};
  ByteSlice rest = peek_from_slice(ByteSlice(bytes), s);
  EXPECT_TRUE(std::holds_alternative<Empty>(s));
  EXPECT_EQ(rest.size(), 21u);
}

TEST(CodecTest, AOneByteItemDecodesFromTheRedZoneLength) {
  Bytes list;
  poke_into_vec(Largest{Empty{}}, list);
  poke_zeros(list, kDisplayItemMaxSize);
  ASSERT_EQ(list.size(), 197u);
  Largest item = Blob{};
  EXPECT_TRUE(peek_from_slice(ByteSlice(list), item).size() == 196u);
  EXPECT_EQ(item.index(), 0u);
}

struct FatalCase {
  const char* name;
  Bytes bytes;
  int decode_as;  // 0 Item, 1 Shape, 2 Style, 3 u64, 4 Largest
  std::string message;
};

TEST(CodecDeathTest, MalformedInputIsFatalWithItsMessage) {
  Bytes shape_too_short(21, 0);
  Bytes bad_flag = encode(Item{});
  bad_flag[17] = 2;  // the optional u32's flag byte
  bad_flag.resize(bad_flag.size() + 64, 0);
  Bytes bad_union(22, 0);
  bad_union[0] = 3;
  Bytes bad_enum(2, 0);
  bad_enum[0] = 4;
  Bytes nested_bad(80, 0);
  nested_bad[18] = 9;  // Item's union tag, after 17 bytes of scalars and an absent optional
  const FatalCase cases[] = {
      {"short slice", shape_too_short, 1, "VXDL: unexpected end of display list"},
      {"optional flag 2", bad_flag, 0,
       "VXDL: internal error: optional flag byte should be 0 or 1, but was 2"},
      {"union tag", bad_union, 1,
       "VXDL: memory corruption detected while parsing Shape - enum tag should be <= 2, but was 3"},
      {"named enum tag", bad_enum, 2,
       "VXDL: memory corruption detected while parsing LineStyle - enum tag should be <= 3, but "
       "was 4"},
      {"tag inside a record", nested_bad, 0,
       "VXDL: memory corruption detected while parsing Shape - enum tag should be <= 2, but was 9"},
      {"u64 from 8 bytes", Bytes(8, 0), 3, "VXDL: unexpected end of display list"},
      {"item from 196 bytes", Bytes(196, 0), 4, "VXDL: unexpected end of display list"},
  };
  for (const FatalCase& c : cases) {
    SCOPED_TRACE(c.name);
    ByteSlice slice(c.bytes);
    EXPECT_DEATH(
        {
          switch (c.decode_as) {
            case 0: {
              Item v;
              peek_from_slice(slice, v);
              break;
            }
            case 1: {
              Shape v;
              peek_from_slice(slice, v);
              break;
            }
            case 2: {
              Style v;
              peek_from_slice(slice, v);
              break;
            }
            case 3: {
              uint64_t v;
              peek_from_slice(slice, v);
              break;
            }
            default: {
              Largest v;
              peek_from_slice(slice, v);
              break;
            }
          }
        },
        exact(c.message));
  }
}

TEST(CodecTest, TagInRangeGuardsHostValues) {
  EXPECT_TRUE(tag_in_range(Style::Dashed));
  EXPECT_FALSE(tag_in_range(static_cast<Style>(4)));
  EXPECT_FALSE(tag_in_range(static_cast<Mode>(200)));
}

TEST(CodecTest, GrowthTakesTheLargerOfNeedAndDoubleCapacity) {
  struct Case {
    size_t len, cap, need, expected_cap;
  };
  const Case cases[] = {
      {0, 0, 196, 196},      // nothing yet: exactly the need
      {100, 200, 50, 200},   // fits: unchanged
      {150, 200, 196, 400},  // doubling covers it
      {150, 200, 500, 650},  // the need is larger than double
  };
  for (const Case& c : cases) {
    Bytes bytes;
    bytes.reserve(c.cap);
    bytes.resize(c.len);
    ASSERT_EQ(bytes.capacity(), c.cap);
    reserve_spare(bytes, c.need);
    EXPECT_EQ(bytes.capacity(), c.expected_cap) << c.len << " " << c.cap << " " << c.need;
    EXPECT_EQ(bytes.size(), c.len);

    // The byte buffer that lists are built in grows by the same rule.
    vexil::ByteBuf buf = vexil::ByteBuf::with_capacity(c.cap);
    buf.resize(c.len);
    ASSERT_EQ(buf.capacity(), c.cap);
    reserve_spare(buf, c.need);
    EXPECT_EQ(buf.capacity(), c.expected_cap) << c.len << " " << c.cap << " " << c.need;
    EXPECT_EQ(buf.size(), c.len);
  }
}

// A writer into a byte buffer leaves the room it made unwritten and keeps what was encoded; the
// bytes are those a vector gets.
TEST(CodecTest, WritingIntoAByteBufferGivesTheBytesOfAVector) {
  Item item;
  item.u64 = 0x0102030405060708ULL;
  item.tag = 5;
  item.shape = Stop{0.5f, {1, 2, 3, 4}};
  const std::vector<Stop> stops = {{0.25f, {1, 2, 3, 4}}, {0.75f, {5, 6, 7, 8}}};
  Bytes vec;
  vexil::ByteBuf buf;
  for (int i = 0; i < 3; ++i) {
    poke_into_vec(item, vec);
    poke_into_vec(item, buf);
    poke_aux_array(stops, vec);
    poke_aux_array(stops, buf);
  }
  poke_zeros(vec, 5);
  poke_zeros(buf, 5);
  EXPECT_EQ(buf, vec);
  EXPECT_EQ(as_end_mut_ptr(buf), buf.data() + buf.size());
}

TEST(CodecTest, PokeReservesTheMaximumSizeButKeepsOnlyWhatWasWritten) {
  Bytes bytes;
  poke_into_vec(Shape{Empty{}}, bytes);
  EXPECT_EQ(bytes.size(), 1u);
  EXPECT_EQ(bytes.capacity(), max_size_of<Shape>);
  EXPECT_EQ(as_end_mut_ptr(bytes), bytes.data() + 1);
}

TEST(CodecTest, ExtendWritesElementsOnly) {
  Bytes bytes = {0xAA};
  const std::vector<uint32_t> values = {1, 0x01020304};
  EXPECT_EQ(poke_extend_vec(values, bytes), 2u);
  EXPECT_EQ(bytes, (Bytes{0xAA, 1, 0, 0, 0, 4, 3, 2, 1}));
  EXPECT_EQ(poke_extend_vec(std::span<const uint32_t>(), bytes), 0u);
  EXPECT_EQ(bytes.size(), 9u);

  // Elements that encode as nothing are counted and add no bytes, in an array too: its header
  // and a red zone of zero length.
  const std::vector<Empty> empties(3);
  EXPECT_EQ(poke_extend_vec(empties, bytes), 3u);
  EXPECT_EQ(bytes.size(), 9u);
  Bytes array;
  poke_aux_array(empties, array);
  EXPECT_EQ(array, (Bytes{8, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(AuxArrayTest, LayoutIsByteSizeCountElementsAndRedZone) {
  Bytes bytes = {21};  // the owning item's tag
  const std::vector<Stop> stops = {{0.0f, {1, 0, 0, 1}}, {1.0f, {0, 0, 1, 1}}};
  poke_aux_array(stops, bytes);
  ASSERT_EQ(bytes.size(), 77u);
  uint64_t byte_size = 0, count = 0;
  std::memcpy(&byte_size, bytes.data() + 1, 8);
  std::memcpy(&count, bytes.data() + 9, 8);
  EXPECT_EQ(byte_size, 68u);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(Bytes(bytes.end() - 20, bytes.end()), Bytes(20, 0));

  Bytes empty;
  poke_aux_array(std::vector<Stop>{}, empty);
  std::memcpy(&byte_size, empty.data(), 8);
  EXPECT_EQ(empty.size(), 36u);
  EXPECT_EQ(byte_size, 28u);
}

TEST(AuxArrayTest, SkipHoldsTheRangeAndTheReaderDecodesItsElements) {
  const std::vector<Stop> stops = {{0.25f, {1, 2, 3, 4}}, {0.75f, {5, 6, 7, 8}}};
  const std::vector<uint32_t> none;
  Bytes bytes;
  poke_aux_array(stops, bytes);
  poke_aux_array(none, bytes);
  poke_into_vec(uint8_t{0x5A}, bytes);  // what follows the arrays
  poke_zeros(bytes, kDisplayItemMaxSize);

  ByteSlice data(bytes);
  AuxArrayRange first = skip_aux_array(data);
  AuxArrayRange second = skip_aux_array(data);
  EXPECT_EQ(data.front(), 0x5A);
  EXPECT_EQ(first.bytes.size(), 68u);
  EXPECT_EQ(AuxArrayReader<Stop>(first).collect(), stops);
  AuxArrayReader<uint32_t> empty_reader(second);
  EXPECT_EQ(empty_reader.remaining(), 0u);
  EXPECT_FALSE(empty_reader.next().has_value());
  // The range an item does not have is empty and holds no elements.
  EXPECT_EQ(AuxArrayReader<Stop>(AuxArrayRange{}).remaining(), 0u);
}

// A union left without a value (its alternative threw while being made) cannot be encoded.
struct Unmakeable {
  Unmakeable() { throw 1; }
  Unmakeable(const Unmakeable&) {}  // not trivially copyable: the union can end up valueless
};
using Fragile = std::variant<Empty, Unmakeable>;
BYTEWISE_UNION(Fragile, 1)

TEST(CodecDeathTest, AUnionWithoutAValueIsFatalToEncode) {
  Fragile fragile;
  try {
    fragile.emplace<1>();
  } catch (int) {
  }
  ASSERT_TRUE(fragile.valueless_by_exception());
  EXPECT_DEATH(encode(fragile),
               exact(fmt::format("VXDL: internal error: union alternative {} does not exist",
                                 std::variant_npos)));
}

TEST(AuxArrayDeathTest, BrokenRangesAreFatal) {
  Bytes huge(8 + 17, 0);
  huge[0] = 100;  // byte size 100 with 17 bytes left
  EXPECT_DEATH(
      {
        ByteSlice data(huge);
        skip_aux_array(data);
      },
      "^VXDL: auxiliary array of 100 bytes runs past the end of the list \\(17 bytes left\\)\n$");
  Bytes short_range(8, 0);
  EXPECT_DEATH(AuxArrayReader<Stop>(AuxArrayRange{ByteSlice(short_range)}),
               exact("VXDL: unexpected end of display list"));
  Bytes tiny(4, 0);
  EXPECT_DEATH(poke_u64_at(tiny, 0, 1), exact("VXDL: buffer too small to write into"));
}

}  // namespace
}  // namespace bytewise
