// The display-list byte codec: values packed little-endian, byte after byte, with no alignment and
// no padding.
//
//   scalars            u8/i8 1, u16/i16 2, u32/i32/f32 4, u64/i64/f64 8 bytes (size_t is a u64)
//   bool               one byte 0 or 1; any non-zero byte reads as true
//   enum (field-less)  one tag byte, checked against the type's largest tag on reading
//   tagged union       one tag byte (the std::variant index), then that alternative's fields
//   optional           one flag byte (0 absent, 1 present), then the value
//   fixed array        the elements in order
//   record             its fields in declaration order (BYTEWISE_FIELDS)
//
// Every encodable type T has a `bytewise::Codec<T>` with
//   static constexpr size_t kMaxSize;                        largest possible encoding
//   static uint8_t* encode(const T&, uint8_t* out);          writes at most kMaxSize bytes
//   static const uint8_t* decode(T&, const uint8_t* in);     reads at most kMaxSize bytes
// where both return the position after the value. A codec may also declare
//   static constexpr bool kPlainLayout = true;
// when the encoding is the value's object representation: no padding, fields in memory order and
// every byte pattern a valid value (scalars other than bool, and records and arrays made only of
// such). A plain value, or a whole array of them, is then copied with one memcpy. Records work it
// out for themselves from their fields' offsets.
//
// The writer reserves a value's maximum size before encoding it and the reader checks once that
// more than the maximum size remains, so neither side checks field by field. A list ends in a red
// zone of zero bytes as long as its largest item, and every auxiliary array in one as long as its
// element type's largest encoding, so the length check passes for every value of a well-formed
// list.
//
// The codecs are forced inline and pass the position by value, so that encoding or decoding a
// record compiles to loads and stores at constant offsets from one register.
//
// Records:    struct Stop { float offset; ColorF color; BYTEWISE_FIELDS(offset, color) };
// Enums:      enum class ClipMode : uint8_t { Clip, ClipOut };  BYTEWISE_ENUM(ClipMode, 1)
//             (in the enum's namespace; BYTEWISE_ENUM_NAMED gives the name the reader reports)
// Unions:     using Details = std::variant<Normal, NinePatch>;  BYTEWISE_UNION(Details, 1)
//             (in the namespace of one of the alternatives); field-less alternatives are empty
//             structs. Types of other libraries get an explicit Codec specialisation.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/bytes.h"

// Forces a codec function inline, in every build type.
#define BYTEWISE_INLINE [[gnu::always_inline]] inline
#define BYTEWISE_INLINE_LAMBDA __attribute__((always_inline))

namespace bytewise {

using Bytes = std::vector<uint8_t>;
using ByteSlice = std::span<const uint8_t>;

// The size of a list's red zone: one largest display item.
inline constexpr size_t kDisplayItemMaxSize = 196;

inline constexpr std::string_view kUnexpectedEnd = "VXDL: unexpected end of display list";
inline constexpr std::string_view kMaxSizeWrong = "VXDL: Peek::max_size was wrong";
inline constexpr std::string_view kBufferTooSmall = "VXDL: buffer too small to write into";

[[noreturn, gnu::cold]] void fail_unexpected_end();
[[noreturn, gnu::cold]] void fail_max_size_wrong();
// "VXDL: memory corruption detected while parsing <name> - enum tag should be <= <max>, but was
// <tag>"
[[noreturn, gnu::cold]] void fail_bad_tag(std::string_view type_name, uint32_t max_tag,
                                          uint32_t tag);
[[noreturn, gnu::cold]] void fail_bad_optional_flag(uint8_t flag);
[[noreturn, gnu::cold]] void fail_buffer_too_small();
[[noreturn, gnu::cold]] void fail_capacity_overflow();
[[noreturn, gnu::cold]] void fail_window_overrun();
[[noreturn, gnu::cold]] void fail_aux_array_overrun(uint64_t byte_size, size_t left);
[[noreturn, gnu::cold]] void fail_bad_index(size_t index);

// Reads the tag byte at `in` and checks it against the largest valid tag of the named type.
BYTEWISE_INLINE uint8_t read_tag(const uint8_t* in, uint32_t max_tag, std::string_view type_name) {
  uint8_t tag = *in;
  if (tag > max_tag) [[unlikely]]
    fail_bad_tag(type_name, max_tag, tag);
  return tag;
}

template <typename T, typename = void>
struct Codec;

template <typename T>
concept Encodable = requires {
  Codec<T>::kMaxSize;
};

template <typename T>
inline constexpr size_t max_size_of = Codec<T>::kMaxSize;

template <typename T>
consteval bool plain_layout_of() {
  if constexpr (requires { Codec<T>::kPlainLayout; })
    return Codec<T>::kPlainLayout;
  else
    return false;
}
// Whether T's encoding is its object representation (see the top of the file).
template <typename T>
inline constexpr bool plain_layout = plain_layout_of<T>();

namespace detail {

// Calls f(std::integral_constant<size_t, i>) for a run-time index i below N, through one switch.
template <size_t N, typename F>
BYTEWISE_INLINE decltype(auto) with_index(size_t i, F&& f) {
  static_assert(N >= 1 && N <= 32, "one switch covers up to 32 alternatives");
#define BYTEWISE_INDEX_CASE(k)                       \
  case k:                                            \
    if constexpr (k < N) {                           \
      return f(std::integral_constant<size_t, k>{}); \
    } else {                                         \
      break;                                         \
    }
  switch (i) {
    BYTEWISE_INDEX_CASE(0)
    BYTEWISE_INDEX_CASE(1)
    BYTEWISE_INDEX_CASE(2)
    BYTEWISE_INDEX_CASE(3)
    BYTEWISE_INDEX_CASE(4)
    BYTEWISE_INDEX_CASE(5)
    BYTEWISE_INDEX_CASE(6)
    BYTEWISE_INDEX_CASE(7)
    BYTEWISE_INDEX_CASE(8)
    BYTEWISE_INDEX_CASE(9)
    BYTEWISE_INDEX_CASE(10)
    BYTEWISE_INDEX_CASE(11)
    BYTEWISE_INDEX_CASE(12)
    BYTEWISE_INDEX_CASE(13)
    BYTEWISE_INDEX_CASE(14)
    BYTEWISE_INDEX_CASE(15)
    BYTEWISE_INDEX_CASE(16)
    BYTEWISE_INDEX_CASE(17)
    BYTEWISE_INDEX_CASE(18)
    BYTEWISE_INDEX_CASE(19)
    BYTEWISE_INDEX_CASE(20)
    BYTEWISE_INDEX_CASE(21)
    BYTEWISE_INDEX_CASE(22)
    BYTEWISE_INDEX_CASE(23)
    BYTEWISE_INDEX_CASE(24)
    BYTEWISE_INDEX_CASE(25)
    BYTEWISE_INDEX_CASE(26)
    BYTEWISE_INDEX_CASE(27)
    BYTEWISE_INDEX_CASE(28)
    BYTEWISE_INDEX_CASE(29)
    BYTEWISE_INDEX_CASE(30)
    BYTEWISE_INDEX_CASE(31)
    default: break;
  }
#undef BYTEWISE_INDEX_CASE
  // Callers check the index against N first; a union left without a value would end here.
  fail_bad_index(i);
}

}  // namespace detail

// ---- scalars ----

// The codec of a value whose encoding is its object representation.
template <typename T>
struct PlainCodec {
  static_assert(std::is_trivially_copyable_v<T>);
  static_assert(std::endian::native == std::endian::little);
  static constexpr size_t kMaxSize = sizeof(T);
  static constexpr bool kPlainLayout = true;
  BYTEWISE_INLINE static uint8_t* encode(const T& value, uint8_t* out) {
    std::memcpy(out, &value, sizeof(T));
    return out + sizeof(T);
  }
  BYTEWISE_INLINE static const uint8_t* decode(T& value, const uint8_t* in) {
    std::memcpy(&value, in, sizeof(T));
    return in + sizeof(T);
  }
};

template <typename T>
concept PackedScalar = (std::is_integral_v<T> ||
                        std::is_floating_point_v<T>)&&!std::is_same_v<T, bool> &&
                       sizeof(T) <= 8;

template <PackedScalar T>
struct Codec<T> : PlainCodec<T> {};

template <>
struct Codec<bool> {
  static constexpr size_t kMaxSize = 1;
  BYTEWISE_INLINE static uint8_t* encode(const bool& value, uint8_t* out) {
    *out = value ? 1 : 0;
    return out + 1;
  }
  BYTEWISE_INLINE static const uint8_t* decode(bool& value, const uint8_t* in) {
    value = *in != 0;
    return in + 1;
  }
};

// ---- field-less enums ----

struct EnumInfo {
  std::string_view name;
  uint32_t max_tag;
};

template <typename E>
concept CodecEnum = std::is_enum_v<E> && requires(E e) {
  { bytewise_enum_info(e) } -> std::same_as<EnumInfo>;
};

template <CodecEnum E>
struct Codec<E> {
  static constexpr EnumInfo kInfo = bytewise_enum_info(E{});
  static_assert(kInfo.max_tag <= 255, "a tag must fit in one byte");
  static constexpr size_t kMaxSize = 1;
  BYTEWISE_INLINE static uint8_t* encode(const E& value, uint8_t* out) {
    *out = static_cast<uint8_t>(value);
    return out + 1;
  }
  BYTEWISE_INLINE static const uint8_t* decode(E& value, const uint8_t* in) {
    value = static_cast<E>(read_tag(in, kInfo.max_tag, kInfo.name));
    return in + 1;
  }
};

// Whether an enum value lies within its type's tag range: what a writer checks before it lets a
// host-supplied value into a list, since the reader treats an out-of-range tag as corruption.
template <CodecEnum E>
constexpr bool tag_in_range(E value) {
  using U = std::underlying_type_t<E>;
  auto raw = static_cast<U>(value);
  if constexpr (std::is_signed_v<U>) {
    if (raw < 0) return false;
  }
  return static_cast<std::make_unsigned_t<U>>(raw) <= Codec<E>::kInfo.max_tag;
}

// ---- records ----

namespace detail {
struct FieldSizeSum {
  template <typename... Fs>
  constexpr std::integral_constant<size_t, (size_t{0} + ... + max_size_of<std::remove_cvref_t<Fs>>)>
  operator()(const Fs&...) const {
    return {};
  }
};
struct FieldsArePlain {
  template <typename... Fs>
  constexpr std::bool_constant<(plain_layout<std::remove_cvref_t<Fs>> && ...)> operator()(
      const Fs&...) const {
    return {};
  }
};
struct FieldEncoder {
  uint8_t* out;
  template <typename... Fs>
  BYTEWISE_INLINE uint8_t* operator()(const Fs&... fields) {
    ((out = Codec<Fs>::encode(fields, out)), ...);
    return out;
  }
};
struct FieldDecoder {
  const uint8_t* in;
  template <typename... Fs>
  BYTEWISE_INLINE const uint8_t* operator()(Fs&... fields) {
    ((in = Codec<Fs>::decode(fields, in)), ...);
    return in;
  }
};

template <size_t N>
constexpr bool strictly_increasing(const std::array<size_t, N>& offsets) {
  for (size_t i = 1; i < N; ++i)
    if (offsets[i - 1] >= offsets[i]) return false;
  return true;
}
}  // namespace detail

template <typename T>
concept CodecRecord = std::is_class_v<T> && requires(const T& t, T& m) {
  t.bytewise_fields(detail::FieldSizeSum{});
  m.bytewise_fields(detail::FieldDecoder{nullptr});
};

template <CodecRecord T>
struct Codec<T> {
  static constexpr size_t kMaxSize =
      decltype(std::declval<const T&>().bytewise_fields(detail::FieldSizeSum{}))::value;

  // Plain when every field is and the fields tile the object in declaration order: listed in
  // increasing offsets and, having no padding between them, as large together as the object.
  static consteval bool plain() {
    if constexpr (!std::is_trivially_copyable_v<T> || !std::is_standard_layout_v<T>) {
      return false;
    } else if constexpr (kMaxSize != sizeof(T) ||
                         !decltype(std::declval<const T&>().bytewise_fields(
                             detail::FieldsArePlain{}))::value) {
      return false;
    } else {
      return detail::strictly_increasing(T::template bytewise_field_offsets<T>());
    }
  }
  static constexpr bool kPlainLayout = plain();

  BYTEWISE_INLINE static uint8_t* encode(const T& value, uint8_t* out) {
    if constexpr (kPlainLayout) {
      return PlainCodec<T>::encode(value, out);
    } else {
      return value.bytewise_fields(detail::FieldEncoder{out});
    }
  }
  BYTEWISE_INLINE static const uint8_t* decode(T& value, const uint8_t* in) {
    if constexpr (kPlainLayout) {
      return PlainCodec<T>::decode(value, in);
    } else {
      return value.bytewise_fields(detail::FieldDecoder{in});
    }
  }
};

template <typename... Ts>
struct TypeList {};

namespace detail {
struct FieldTypes {
  template <typename... Fs>
  constexpr TypeList<std::remove_cvref_t<Fs>...> operator()(const Fs&...) const {
    return {};
  }
};
}  // namespace detail

// The types of a record's encoded fields, in order; none for an empty struct.
template <typename T>
using field_types_of = typename decltype([] {
  if constexpr (CodecRecord<T>)
    return std::type_identity<decltype(std::declval<const T&>().bytewise_fields(
        detail::FieldTypes{}))>{};
  else
    return std::type_identity<TypeList<>>{};
}())::type;

// Encodes values one after another, as the fields of a record whose field types they have.
template <typename... Fs>
BYTEWISE_INLINE uint8_t* encode_fields(uint8_t* out, const Fs&... fields) {
  ((out = Codec<Fs>::encode(fields, out)), ...);
  return out;
}

// Empty structs (the field-less alternatives of a union) encode as nothing.
template <typename T>
requires(std::is_empty_v<T>&& std::is_default_constructible_v<T> &&
         !CodecRecord<T>) struct Codec<T> {
  static constexpr size_t kMaxSize = 0;
  BYTEWISE_INLINE static uint8_t* encode(const T&, uint8_t* out) { return out; }
  BYTEWISE_INLINE static const uint8_t* decode(T&, const uint8_t* in) { return in; }
};

// ---- optionals ----

template <Encodable T>
struct Codec<std::optional<T>> {
  static constexpr size_t kMaxSize = 1 + max_size_of<T>;
  BYTEWISE_INLINE static uint8_t* encode(const std::optional<T>& value, uint8_t* out) {
    *out = value ? 1 : 0;
    if (!value) return out + 1;
    return Codec<T>::encode(*value, out + 1);
  }
  BYTEWISE_INLINE static const uint8_t* decode(std::optional<T>& value, const uint8_t* in) {
    uint8_t flag = *in;
    if (flag == 0) {
      value.reset();
      return in + 1;
    }
    if (flag != 1) [[unlikely]]
      fail_bad_optional_flag(flag);
    if (!value) value.emplace();
    return Codec<T>::decode(*value, in + 1);
  }
};

// ---- fixed arrays ----

template <Encodable T, size_t N>
struct Codec<std::array<T, N>> {
  static constexpr size_t kMaxSize = N * max_size_of<T>;
  static constexpr bool kPlainLayout = plain_layout<T> && sizeof(std::array<T, N>) == N * sizeof(T);
  BYTEWISE_INLINE static uint8_t* encode(const std::array<T, N>& value, uint8_t* out) {
    if constexpr (kPlainLayout) return PlainCodec<std::array<T, N>>::encode(value, out);
    for (const T& e : value) out = Codec<T>::encode(e, out);
    return out;
  }
  BYTEWISE_INLINE static const uint8_t* decode(std::array<T, N>& value, const uint8_t* in) {
    if constexpr (kPlainLayout) return PlainCodec<std::array<T, N>>::decode(value, in);
    for (T& e : value) in = Codec<T>::decode(e, in);
    return in;
  }
};

// ---- tagged unions ----

template <typename V>
concept CodecUnion = requires(const V* v) {
  { bytewise_union_info(v) } -> std::same_as<EnumInfo>;
};

namespace detail {
// A default value to copy a union's alternative from before decoding into it in place.
template <typename A>
inline const A kDefaultValue{};
}  // namespace detail

// Decodes alternative I of a union from `in` (after its tag), in place: decoding writes every
// field. A union that holds another alternative first takes a copy of a default value; for the
// plain records of a list that is a few vector moves, where `emplace<I>()` would zero-fill the
// slot with a string instruction, and where decoding elsewhere and moving the result in would
// read back the narrow stores just made.
template <size_t I, typename V>
BYTEWISE_INLINE const uint8_t* decode_alternative(V& value, const uint8_t* in) {
  using A = std::variant_alternative_t<I, V>;
  A* alt = std::get_if<I>(&value);
  if (alt == nullptr) {
    if constexpr (std::is_trivially_copyable_v<A>)
      alt = &value.template emplace<I>(detail::kDefaultValue<A>);
    else
      alt = &value.template emplace<I>();
  }
  return Codec<A>::decode(*alt, in);
}

template <typename... Ts>
requires CodecUnion<std::variant<Ts...>>
struct Codec<std::variant<Ts...>> {
  using V = std::variant<Ts...>;
  static constexpr EnumInfo kInfo = bytewise_union_info(static_cast<const V*>(nullptr));
  static_assert(kInfo.max_tag + 1 == sizeof...(Ts), "the largest tag is the last alternative");
  static_assert(sizeof...(Ts) <= 32, "a union has at most 32 alternatives");
  static constexpr size_t kMaxSize = 1 + std::max({max_size_of<Ts>...});

  BYTEWISE_INLINE static uint8_t* encode(const V& value, uint8_t* out) {
    *out = static_cast<uint8_t>(value.index());
    return detail::with_index<sizeof...(Ts)>(value.index(), [&](auto i) BYTEWISE_INLINE_LAMBDA {
      constexpr size_t kIndex = decltype(i)::value;
      using A = std::variant_alternative_t<kIndex, V>;
      return Codec<A>::encode(*std::get_if<kIndex>(&value), out + 1);
    });
  }
  BYTEWISE_INLINE static const uint8_t* decode(V& value, const uint8_t* in) {
    uint8_t tag = read_tag(in, kInfo.max_tag, kInfo.name);
    return detail::with_index<sizeof...(Ts)>(tag, [&](auto i) BYTEWISE_INLINE_LAMBDA {
      return decode_alternative<decltype(i)::value>(value, in + 1);
    });
  }
};

// ---- writing ----
//
// A list is written into a `Bytes` vector or into a `vexil::ByteBuf`. Both grow by the same rule;
// the vector zero-fills the room it makes before an encoder writes into it, the ByteBuf grows with
// realloc and leaves that room unwritten.

template <typename B>
concept ByteBuffer = std::same_as<B, Bytes> || std::same_as<B, vexil::ByteBuf>;

// Makes room for `needed` more bytes: when fewer are spare, the capacity becomes the larger of
// (length + needed) and twice the old capacity.
void reserve_spare(Bytes& bytes, size_t needed);
BYTEWISE_INLINE void reserve_spare(vexil::ByteBuf& bytes, size_t needed) { bytes.reserve(needed); }

// The write position of the encoders: just past the initialised bytes.
inline uint8_t* as_end_mut_ptr(Bytes& bytes) { return bytes.data() + bytes.size(); }
inline uint8_t* as_end_mut_ptr(vexil::ByteBuf& bytes) { return bytes.data() + bytes.size(); }

namespace detail {
// Opens a window of `max` writable bytes at the end, and closes it at the encoder's end position.
uint8_t* open_write_window(Bytes& bytes, size_t max);
void close_write_window(Bytes& bytes, const uint8_t* start, size_t max, const uint8_t* end);

BYTEWISE_INLINE uint8_t* open_write_window(vexil::ByteBuf& bytes, size_t max) {
  bytes.reserve(max);
  return bytes.data() + bytes.size();
}
BYTEWISE_INLINE void close_write_window(vexil::ByteBuf& bytes, const uint8_t* start, size_t max,
                                        const uint8_t* end) {
  // An encoder that wrote past its maximum size, or moved backwards, is a broken codec.
  if (end < start || static_cast<size_t>(end - start) > max) [[unlikely]]
    fail_window_overrun();
  bytes.set_size(static_cast<size_t>(end - bytes.data()));
}

// `count` values of at most `max` bytes each, and `extra` bytes: the room they need, or a fatal
// overflow.
BYTEWISE_INLINE size_t room_for(size_t count, size_t max, size_t extra = 0) {
  size_t room = 0;
  if (__builtin_mul_overflow(count, max, &room) || __builtin_add_overflow(room, extra, &room))
      [[unlikely]]
    fail_capacity_overflow();
  return room;
}

// Encodes the elements one after another from `out`; one copy when they are plain.
template <Encodable T>
BYTEWISE_INLINE uint8_t* encode_elements(std::span<const T> elements, uint8_t* out) {
  if constexpr (plain_layout<T>) {
    if (!elements.empty()) std::memcpy(out, elements.data(), elements.size_bytes());
    return out + elements.size_bytes();
  } else {
    for (const T& e : elements) out = Codec<T>::encode(e, out);
    return out;
  }
}
}  // namespace detail

// Appends one encoded value.
template <Encodable T, ByteBuffer B>
BYTEWISE_INLINE void poke_into_vec(const T& value, B& bytes) {
  constexpr size_t kMax = max_size_of<T>;
  uint8_t* start = detail::open_write_window(bytes, kMax);
  detail::close_write_window(bytes, start, kMax, Codec<T>::encode(value, start));
}

// Appends the elements one after another (no header, no red zone) and returns how many.
template <Encodable T, ByteBuffer B>
size_t poke_extend_vec(std::span<const T> elements, B& bytes) {
  constexpr size_t kMax = max_size_of<T>;
  if constexpr (kMax == 0) {
    // Elements that encode as nothing (field-less alternatives) add no bytes.
    return elements.size();
  } else {
    if (elements.empty()) return 0;
    size_t max = detail::room_for(elements.size(), kMax);
    uint8_t* start = detail::open_write_window(bytes, max);
    detail::close_write_window(bytes, start, max, detail::encode_elements(elements, start));
    return elements.size();
  }
}
template <Encodable T, ByteBuffer B>
size_t poke_extend_vec(const std::vector<T>& elements, B& bytes) {
  return poke_extend_vec(std::span<const T>(elements), bytes);
}

// Decodes one value from the front of the slice and returns the rest. The slice must hold more
// than the type's maximum size (the red zone guarantees it inside a well-formed list).
template <Encodable T>
BYTEWISE_INLINE ByteSlice peek_from_slice(ByteSlice slice, T& value) {
  constexpr size_t kMax = max_size_of<T>;
  if (slice.size() <= kMax) [[unlikely]]
    fail_unexpected_end();
  const uint8_t* end = Codec<T>::decode(value, slice.data());
  size_t used = static_cast<size_t>(end - slice.data());
  if (used > slice.size()) [[unlikely]]
    fail_max_size_wrong();
  return ByteSlice(end, slice.size() - used);
}

// Appends `count` zero bytes.
template <ByteBuffer B>
void poke_zeros(B& bytes, size_t count) {
  reserve_spare(bytes, count);
  bytes.resize(bytes.size() + count);
}
// Overwrites the u64 at `pos`, which must lie 8 bytes or more before the end.
template <ByteBuffer B>
void poke_u64_at(B& bytes, size_t pos, uint64_t value) {
  if (pos > bytes.size() || bytes.size() - pos < 8) fail_buffer_too_small();
  std::memcpy(bytes.data() + pos, &value, 8);
}

// ---- auxiliary arrays ----
//
//   byte size  u64: bytes that follow it and belong to the array (count, elements, red zone)
//   count      u64
//   elements   packed
//   red zone   the element type's maximum size in zero bytes

// Appends the array through one write window: the header, the elements and the red zone, with
// the byte size written last, once the elements' length is known.
template <Encodable T, ByteBuffer B>
void poke_aux_array(std::span<const T> elements, B& bytes) {
  constexpr size_t kMax = max_size_of<T>;
  size_t max = detail::room_for(elements.size(), kMax, 16 + kMax);
  uint8_t* start = detail::open_write_window(bytes, max);
  uint8_t* out = detail::encode_elements(elements, start + 16);
  std::memset(out, 0, kMax);
  out += kMax;
  uint64_t byte_size = static_cast<uint64_t>(out - start - 8);
  uint64_t count = elements.size();
  std::memcpy(start, &byte_size, 8);
  std::memcpy(start + 8, &count, 8);
  detail::close_write_window(bytes, start, max, out);
}
template <Encodable T, ByteBuffer B>
void poke_aux_array(const std::vector<T>& elements, B& bytes) {
  poke_aux_array(std::span<const T>(elements), bytes);
}

// The bytes of one auxiliary array after its byte-size field, kept undecoded. Empty for an array
// that an item does not have.
struct AuxArrayRange {
  ByteSlice bytes;

  bool empty() const { return bytes.empty(); }
};

// Reads an array's byte size and returns its range, advancing `data` past it without decoding.
BYTEWISE_INLINE AuxArrayRange skip_aux_array(ByteSlice& data) {
  if (data.size() <= 8) [[unlikely]]
    fail_unexpected_end();
  uint64_t byte_size = 0;
  std::memcpy(&byte_size, data.data(), 8);
  size_t left = data.size() - 8;
  if (byte_size > left) [[unlikely]]
    fail_aux_array_overrun(byte_size, left);
  const uint8_t* start = data.data() + 8;
  size_t size = static_cast<size_t>(byte_size);
  data = ByteSlice(start + size, left - size);
  return AuxArrayRange{ByteSlice(start, size)};
}

// Walks the elements of a held array, decoding each only when asked.
template <Encodable T>
class AuxArrayReader {
 public:
  explicit AuxArrayReader(AuxArrayRange range) {
    if (range.empty()) return;
    uint64_t count = 0;
    rest_ = peek_from_slice(range.bytes, count);
    remaining_ = count;
  }

  // Elements not yet read.
  uint64_t remaining() const { return remaining_; }

  // Decodes into the result in place: a value decoded elsewhere and copied in would be read back
  // wider than it was written.
  std::optional<T> next() {
    if (remaining_ == 0) return std::nullopt;
    std::optional<T> value(std::in_place);
    rest_ = peek_from_slice(rest_, *value);
    --remaining_;
    return value;
  }

  std::vector<T> collect() {
    std::vector<T> out;
    while (auto v = next()) out.push_back(std::move(*v));
    return out;
  }

 private:
  ByteSlice rest_;
  uint64_t remaining_ = 0;
};

}  // namespace bytewise

#define BYTEWISE_FE_1(m, a) m(a)
#define BYTEWISE_FE_2(m, a, ...) m(a) BYTEWISE_FE_1(m, __VA_ARGS__)
#define BYTEWISE_FE_3(m, a, ...) m(a) BYTEWISE_FE_2(m, __VA_ARGS__)
#define BYTEWISE_FE_4(m, a, ...) m(a) BYTEWISE_FE_3(m, __VA_ARGS__)
#define BYTEWISE_FE_5(m, a, ...) m(a) BYTEWISE_FE_4(m, __VA_ARGS__)
#define BYTEWISE_FE_6(m, a, ...) m(a) BYTEWISE_FE_5(m, __VA_ARGS__)
#define BYTEWISE_FE_7(m, a, ...) m(a) BYTEWISE_FE_6(m, __VA_ARGS__)
#define BYTEWISE_FE_8(m, a, ...) m(a) BYTEWISE_FE_7(m, __VA_ARGS__)
#define BYTEWISE_FE_9(m, a, ...) m(a) BYTEWISE_FE_8(m, __VA_ARGS__)
#define BYTEWISE_FE_10(m, a, ...) m(a) BYTEWISE_FE_9(m, __VA_ARGS__)
#define BYTEWISE_FE_11(m, a, ...) m(a) BYTEWISE_FE_10(m, __VA_ARGS__)
#define BYTEWISE_FE_12(m, a, ...) m(a) BYTEWISE_FE_11(m, __VA_ARGS__)
#define BYTEWISE_FE_13(m, a, ...) m(a) BYTEWISE_FE_12(m, __VA_ARGS__)
#define BYTEWISE_FE_14(m, a, ...) m(a) BYTEWISE_FE_13(m, __VA_ARGS__)
#define BYTEWISE_FE_15(m, a, ...) m(a) BYTEWISE_FE_14(m, __VA_ARGS__)
#define BYTEWISE_FE_16(m, a, ...) m(a) BYTEWISE_FE_15(m, __VA_ARGS__)
#define BYTEWISE_FE_PICK(_1, _2, _3, _4, _5, _6, _7, _8, _9, _10, _11, _12, _13, _14, _15, _16, N, \
                         ...)                                                                      \
  N
// m(field) for each of up to 16 fields.
#define BYTEWISE_FOR_EACH(m, ...)                                                                \
  BYTEWISE_FE_PICK(__VA_ARGS__, BYTEWISE_FE_16, BYTEWISE_FE_15, BYTEWISE_FE_14, BYTEWISE_FE_13,  \
                   BYTEWISE_FE_12, BYTEWISE_FE_11, BYTEWISE_FE_10, BYTEWISE_FE_9, BYTEWISE_FE_8, \
                   BYTEWISE_FE_7, BYTEWISE_FE_6, BYTEWISE_FE_5, BYTEWISE_FE_4, BYTEWISE_FE_3,    \
                   BYTEWISE_FE_2, BYTEWISE_FE_1)                                                 \
  (m, __VA_ARGS__)
#define BYTEWISE_OFFSET_OF_FIELD(f) offsetof(BwSelf_, f),

// Declares a record's encoded fields, in order, inside its struct. The offsets are read only for
// records whose fields are all plain (see `Codec<T>::plain`), which are standard-layout.
#define BYTEWISE_FIELDS(...)                                                                  \
  template <typename BwF_>                                                                    \
  [[gnu::always_inline]] constexpr auto bytewise_fields(BwF_&& bw_f_) const {                 \
    return bw_f_(__VA_ARGS__);                                                                \
  }                                                                                           \
  template <typename BwF_>                                                                    \
  [[gnu::always_inline]] constexpr auto bytewise_fields(BwF_&& bw_f_) {                       \
    return bw_f_(__VA_ARGS__);                                                                \
  }                                                                                           \
  template <typename BwSelf_>                                                                 \
  static constexpr auto bytewise_field_offsets() {                                            \
    return std::to_array<size_t>({BYTEWISE_FOR_EACH(BYTEWISE_OFFSET_OF_FIELD, __VA_ARGS__)}); \
  }

// Declares a field-less enum's tag range; written in the enum's namespace.
#define BYTEWISE_ENUM_NAMED(Type, name, max_tag)                             \
  [[maybe_unused]] constexpr ::bytewise::EnumInfo bytewise_enum_info(Type) { \
    return {name, max_tag};                                                  \
  }
#define BYTEWISE_ENUM(Type, max_tag) BYTEWISE_ENUM_NAMED(Type, #Type, max_tag)

// Declares a std::variant's name and largest tag; written in the namespace of an alternative.
#define BYTEWISE_UNION_NAMED(Type, name, max_tag)                                    \
  [[maybe_unused]] constexpr ::bytewise::EnumInfo bytewise_union_info(const Type*) { \
    return {name, max_tag};                                                          \
  }
#define BYTEWISE_UNION(Type, max_tag) BYTEWISE_UNION_NAMED(Type, #Type, max_tag)
