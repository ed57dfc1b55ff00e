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
//   static constexpr size_t kMaxSize;                       largest possible encoding
//   static void encode(const T&, uint8_t*& out);            writes at most kMaxSize bytes
//   static void decode(T&, const uint8_t*& in);             reads at most kMaxSize bytes
// The writer reserves a value's maximum size before encoding it and the reader checks once that
// more than the maximum size remains, so neither side checks field by field. A list ends in a red
// zone of zero bytes as long as its largest item, and every auxiliary array in one as long as its
// element type's largest encoding, so the length check passes for every value of a well-formed
// list.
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

#include "base/fatal.h"

namespace bytewise {

using Bytes = std::vector<uint8_t>;
using ByteSlice = std::span<const uint8_t>;

// The size of a list's red zone: one largest display item.
inline constexpr size_t kDisplayItemMaxSize = 196;

inline constexpr std::string_view kUnexpectedEnd = "VXDL: unexpected end of display list";
inline constexpr std::string_view kMaxSizeWrong = "VXDL: Peek::max_size was wrong";
inline constexpr std::string_view kBufferTooSmall = "VXDL: buffer too small to write into";

[[noreturn]] void fail_unexpected_end();
// "VXDL: memory corruption detected while parsing <name> - enum tag should be <= <max>, but was
// <tag>"
[[noreturn]] void fail_bad_tag(std::string_view type_name, uint32_t max_tag, uint32_t tag);
[[noreturn]] void fail_bad_optional_flag(uint8_t flag);

// Reads a tag byte and checks it against the largest valid tag of the named type.
inline uint8_t read_tag(const uint8_t*& in, uint32_t max_tag, std::string_view type_name) {
  uint8_t tag = *in++;
  if (tag > max_tag) fail_bad_tag(type_name, max_tag, tag);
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

// ---- scalars ----

template <typename T>
concept PackedScalar = (std::is_integral_v<T> ||
                        std::is_floating_point_v<T>)&&!std::is_same_v<T, bool>;

template <PackedScalar T>
struct Codec<T> {
  static constexpr size_t kMaxSize = sizeof(T);
  static void encode(const T& value, uint8_t*& out) {
    static_assert(std::endian::native == std::endian::little);
    std::memcpy(out, &value, sizeof(T));
    out += sizeof(T);
  }
  static void decode(T& value, const uint8_t*& in) {
    std::memcpy(&value, in, sizeof(T));
    in += sizeof(T);
  }
};

template <>
struct Codec<bool> {
  static constexpr size_t kMaxSize = 1;
  static void encode(const bool& value, uint8_t*& out) { *out++ = value ? 1 : 0; }
  static void decode(bool& value, const uint8_t*& in) { value = *in++ != 0; }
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
  static void encode(const E& value, uint8_t*& out) { *out++ = static_cast<uint8_t>(value); }
  static void decode(E& value, const uint8_t*& in) {
    value = static_cast<E>(read_tag(in, kInfo.max_tag, kInfo.name));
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
struct FieldEncoder {
  uint8_t*& out;
  template <typename... Fs>
  void operator()(const Fs&... fields) const {
    (Codec<Fs>::encode(fields, out), ...);
  }
};
struct FieldDecoder {
  const uint8_t*& in;
  template <typename... Fs>
  void operator()(Fs&... fields) const {
    (Codec<Fs>::decode(fields, in), ...);
  }
};
}  // namespace detail

template <typename T>
concept CodecRecord = std::is_class_v<T> && requires(const T& t, T& m) {
  t.bytewise_fields(detail::FieldSizeSum{});
  m.bytewise_fields(detail::FieldDecoder{std::declval<const uint8_t*&>()});
};

template <CodecRecord T>
struct Codec<T> {
  static constexpr size_t kMaxSize =
      decltype(std::declval<const T&>().bytewise_fields(detail::FieldSizeSum{}))::value;
  static void encode(const T& value, uint8_t*& out) {
    value.bytewise_fields(detail::FieldEncoder{out});
  }
  static void decode(T& value, const uint8_t*& in) {
    value.bytewise_fields(detail::FieldDecoder{in});
  }
};

// Empty structs (the field-less alternatives of a union) encode as nothing.
template <typename T>
requires(std::is_empty_v<T>&& std::is_default_constructible_v<T> &&
         !CodecRecord<T>) struct Codec<T> {
  static constexpr size_t kMaxSize = 0;
  static void encode(const T&, uint8_t*&) {}
  static void decode(T&, const uint8_t*&) {}
};

// ---- optionals ----

template <Encodable T>
struct Codec<std::optional<T>> {
  static constexpr size_t kMaxSize = 1 + max_size_of<T>;
  static void encode(const std::optional<T>& value, uint8_t*& out) {
    *out++ = value ? 1 : 0;
    if (value) Codec<T>::encode(*value, out);
  }
  static void decode(std::optional<T>& value, const uint8_t*& in) {
    uint8_t flag = *in++;
    if (flag == 0) {
      value.reset();
      return;
    }
    if (flag != 1) fail_bad_optional_flag(flag);
    if (!value) value.emplace();
    Codec<T>::decode(*value, in);
  }
};

// ---- fixed arrays ----

template <Encodable T, size_t N>
struct Codec<std::array<T, N>> {
  static constexpr size_t kMaxSize = N * max_size_of<T>;
  static void encode(const std::array<T, N>& value, uint8_t*& out) {
    for (const T& e : value) Codec<T>::encode(e, out);
  }
  static void decode(std::array<T, N>& value, const uint8_t*& in) {
    for (T& e : value) Codec<T>::decode(e, in);
  }
};

// ---- tagged unions ----

template <typename V>
concept CodecUnion = requires(const V* v) {
  { bytewise_union_info(v) } -> std::same_as<EnumInfo>;
};

template <typename... Ts>
requires CodecUnion<std::variant<Ts...>>
struct Codec<std::variant<Ts...>> {
  using V = std::variant<Ts...>;
  static constexpr EnumInfo kInfo = bytewise_union_info(static_cast<const V*>(nullptr));
  static_assert(kInfo.max_tag + 1 == sizeof...(Ts), "the largest tag is the last alternative");
  static_assert(sizeof...(Ts) <= 256, "a tag must fit in one byte");
  static constexpr size_t kMaxSize = 1 + std::max({max_size_of<Ts>...});

  static void encode(const V& value, uint8_t*& out) {
    *out++ = static_cast<uint8_t>(value.index());
    std::visit(
        [&](const auto& alt) { Codec<std::remove_cvref_t<decltype(alt)>>::encode(alt, out); },
        value);
  }
  static void decode(V& value, const uint8_t*& in) {
    uint8_t tag = read_tag(in, kInfo.max_tag, kInfo.name);
    decode_alt(value, tag, in, std::index_sequence_for<Ts...>{});
  }

 private:
  template <size_t... Is>
  static void decode_alt(V& value, uint8_t tag, const uint8_t*& in, std::index_sequence<Is...>) {
    (void)((tag == Is ? (decode_as<Is>(value, in), true) : false) || ...);
  }
  template <size_t I>
  static void decode_as(V& value, const uint8_t*& in) {
    auto& alt = value.template emplace<I>();
    Codec<std::variant_alternative_t<I, V>>::decode(alt, in);
  }
};

// ---- the three operations ----

// Makes room for `needed` more bytes: when fewer are spare, the capacity becomes the larger of
// (length + needed) and twice the old capacity.
void reserve_spare(Bytes& bytes, size_t needed);

// The write position of the encoders: just past the initialised bytes.
inline uint8_t* as_end_mut_ptr(Bytes& bytes) { return bytes.data() + bytes.size(); }

namespace detail {
// Opens a window of `max` writable bytes at the end, and closes it at the encoder's end position.
uint8_t* open_write_window(Bytes& bytes, size_t max);
void close_write_window(Bytes& bytes, const uint8_t* start, size_t max, const uint8_t* end);
}  // namespace detail

// Appends one encoded value.
template <Encodable T>
void poke_into_vec(const T& value, Bytes& bytes) {
  constexpr size_t kMax = max_size_of<T>;
  uint8_t* start = detail::open_write_window(bytes, kMax);
  uint8_t* out = start;
  Codec<T>::encode(value, out);
  detail::close_write_window(bytes, start, kMax, out);
}

// Appends the elements one after another (no header, no red zone) and returns how many.
template <Encodable T>
size_t poke_extend_vec(std::span<const T> elements, Bytes& bytes) {
  constexpr size_t kMax = max_size_of<T>;
  if constexpr (kMax == 0) {
    // Elements that encode as nothing (field-less alternatives) add no bytes.
    return elements.size();
  } else {
    if (elements.empty()) return 0;
    if (elements.size() > std::numeric_limits<size_t>::max() / kMax)
      vexil::fatal("VXDL: capacity overflow");
    size_t max = elements.size() * kMax;
    uint8_t* start = detail::open_write_window(bytes, max);
    uint8_t* out = start;
    for (const T& e : elements) Codec<T>::encode(e, out);
    detail::close_write_window(bytes, start, max, out);
    return elements.size();
  }
}
template <Encodable T>
size_t poke_extend_vec(const std::vector<T>& elements, Bytes& bytes) {
  return poke_extend_vec(std::span<const T>(elements), bytes);
}

// Decodes one value from the front of the slice and returns the rest. The slice must hold more
// than the type's maximum size (the red zone guarantees it inside a well-formed list).
template <Encodable T>
ByteSlice peek_from_slice(ByteSlice slice, T& value) {
  constexpr size_t kMax = max_size_of<T>;
  if (slice.size() <= kMax) fail_unexpected_end();
  const uint8_t* in = slice.data();
  Codec<T>::decode(value, in);
  size_t used = static_cast<size_t>(in - slice.data());
  if (used > slice.size()) vexil::fatal(kMaxSizeWrong);
  return slice.subspan(used);
}

// Appends `count` zero bytes.
void poke_zeros(Bytes& bytes, size_t count);
// Overwrites the u64 at `pos`, which must lie 8 bytes or more before the end.
void poke_u64_at(Bytes& bytes, size_t pos, uint64_t value);

// ---- auxiliary arrays ----
//
//   byte size  u64: bytes that follow it and belong to the array (count, elements, red zone)
//   count      u64
//   elements   packed
//   red zone   the element type's maximum size in zero bytes

template <Encodable T>
void poke_aux_array(std::span<const T> elements, Bytes& bytes) {
  size_t p = bytes.size();
  poke_into_vec(uint64_t{0}, bytes);
  poke_into_vec(static_cast<uint64_t>(elements.size()), bytes);
  poke_extend_vec(elements, bytes);
  poke_zeros(bytes, max_size_of<T>);
  poke_u64_at(bytes, p, static_cast<uint64_t>(bytes.size() - p - 8));
}
template <Encodable T>
void poke_aux_array(const std::vector<T>& elements, Bytes& bytes) {
  poke_aux_array(std::span<const T>(elements), bytes);
}

// The bytes of one auxiliary array after its byte-size field, kept undecoded. Empty for an array
// that an item does not have.
struct AuxArrayRange {
  ByteSlice bytes;

  bool empty() const { return bytes.empty(); }
};

// Reads an array's byte size and returns its range, advancing `data` past it without decoding.
AuxArrayRange skip_aux_array(ByteSlice& data);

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

  std::optional<T> next() {
    if (remaining_ == 0) return std::nullopt;
    T value{};
    rest_ = peek_from_slice(rest_, value);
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

// Declares a record's encoded fields, in order, inside its struct.
#define BYTEWISE_FIELDS(...)                           \
  template <typename BwF_>                             \
  constexpr auto bytewise_fields(BwF_&& bw_f_) const { \
    return bw_f_(__VA_ARGS__);                         \
  }                                                    \
  template <typename BwF_>                             \
  constexpr auto bytewise_fields(BwF_&& bw_f_) {       \
    return bw_f_(__VA_ARGS__);                         \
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
