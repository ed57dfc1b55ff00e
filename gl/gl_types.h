// GL scalar types and the enumerants the engine uses, kept free of any system GL header so that
// the engine compiles without one. Names drop the GL_ prefix: GL_TEXTURE_2D is gl::TEXTURE_2D.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vexil::gl {

// Code outside vexil::gl that expands the operation lists (gl_function_table.h) brings these in
// with `using namespace vexil::gl::types;`.
inline namespace types {
using GLenum = uint32_t;
using GLbitfield = uint32_t;
using GLuint = uint32_t;
using GLint = int32_t;
using GLsizei = int32_t;
using GLboolean = uint8_t;
using GLubyte = uint8_t;
using GLchar = char;
using GLfloat = float;
using GLdouble = double;
using GLintptr = std::ptrdiff_t;
using GLsizeiptr = std::ptrdiff_t;
using GLuint64 = uint64_t;
using GLint64 = int64_t;
}  // namespace types

// Desktop GL or GL ES: decides shader versions, format choices and entry-point names.
enum class ContextKind : uint8_t { Gl, Gles };

// Errors.
inline constexpr GLenum NO_ERROR = 0;
// GL ignores a call that raises this or either of the next two errors, so output variables keep
// their earlier values. The loader relies on that by initialising them before each query.
inline constexpr GLenum INVALID_ENUM = 0x0500;
inline constexpr GLenum INVALID_VALUE = 0x0501;
inline constexpr GLenum INVALID_OPERATION = 0x0502;
// Unlike the errors above, this one can leave GL state undefined, so carrying on after it is not
// reliable.
inline constexpr GLenum OUT_OF_MEMORY = 0x0505;
inline constexpr GLenum INVALID_FRAMEBUFFER_OPERATION = 0x0506;

// Strings and context queries.
inline constexpr GLenum VENDOR = 0x1F00;
inline constexpr GLenum RENDERER = 0x1F01;
inline constexpr GLenum VERSION = 0x1F02;
// A core profile accepts this only through the indexed query. get_string then yields an empty
// string, so extensions have to be read with get_string_i.
inline constexpr GLenum EXTENSIONS = 0x1F03;
inline constexpr GLenum SHADING_LANGUAGE_VERSION = 0x8B8C;
// Valid indices for EXTENSIONS run from 0 to this count minus 1.
inline constexpr GLenum NUM_EXTENSIONS = 0x821D;
inline constexpr GLenum MAJOR_VERSION = 0x821B;
inline constexpr GLenum MINOR_VERSION = 0x821C;
inline constexpr GLenum CONTEXT_FLAGS = 0x821E;
// A bit to test in the value of CONTEXT_FLAGS, not a query name.
inline constexpr GLbitfield CONTEXT_FLAG_DEBUG_BIT = 0x00000002;
inline constexpr GLenum MAX_TEXTURE_SIZE = 0x0D33;
inline constexpr GLenum MAX_ARRAY_TEXTURE_LAYERS = 0x88FF;
inline constexpr GLenum MAX_RENDERBUFFER_SIZE = 0x84E8;
// Returns two values, width and height, so the caller's span needs two elements.
inline constexpr GLenum MAX_VIEWPORT_DIMS = 0x0D3A;
inline constexpr GLenum MAX_VERTEX_ATTRIBS = 0x8869;
inline constexpr GLenum MAX_TEXTURE_IMAGE_UNITS = 0x8872;
// Returns four values: x, y, width and height.
inline constexpr GLenum VIEWPORT = 0x0BA2;
inline constexpr GLenum FRAMEBUFFER_BINDING = 0x8CA6;
// The same number as FRAMEBUFFER_BINDING, so the two cannot both be case labels in one switch.
inline constexpr GLenum DRAW_FRAMEBUFFER_BINDING = 0x8CA6;
inline constexpr GLenum READ_FRAMEBUFFER_BINDING = 0x8CAA;
inline constexpr GLenum RENDERBUFFER_BINDING = 0x8CA7;
inline constexpr GLenum READ_BUFFER = 0x0C02;
inline constexpr GLenum TEXTURE_BINDING_2D = 0x8069;
inline constexpr GLenum ARRAY_BUFFER_BINDING = 0x8894;
// read_pixels_into_buffer queries this to refuse a read into memory while a buffer is bound.
inline constexpr GLenum PIXEL_PACK_BUFFER_BINDING = 0x88ED;
inline constexpr GLenum PIXEL_UNPACK_BUFFER_BINDING = 0x88EF;
inline constexpr GLenum VERTEX_ARRAY_BINDING = 0x85B5;
inline constexpr GLenum CURRENT_PROGRAM = 0x8B8D;
// The value is TEXTURE0 plus the unit, not the unit itself: unit 2 reads as 0x84C2.
inline constexpr GLenum ACTIVE_TEXTURE = 0x84E0;
// Must be queried before the list below, whose length it gives; get_integer_v does so itself.
inline constexpr GLenum NUM_COMPRESSED_TEXTURE_FORMATS = 0x86A2;
inline constexpr GLenum COMPRESSED_TEXTURE_FORMATS = 0x86A3;
// Can be 0, in which case program binaries cannot be used on this context.
inline constexpr GLenum NUM_PROGRAM_BINARY_FORMATS = 0x87FE;
inline constexpr GLenum PROGRAM_BINARY_FORMATS = 0x87FF;

// Textures.
inline constexpr GLenum TEXTURE_2D = 0x0DE1;
inline constexpr GLenum TEXTURE_3D = 0x806F;
inline constexpr GLenum TEXTURE_2D_ARRAY = 0x8C1A;
// Sampled with texel coordinates instead of 0 to 1, and has no mipmaps.
inline constexpr GLenum TEXTURE_RECTANGLE = 0x84F5;
// Its image comes from outside GL; it has no mipmaps and allows only clamping to the edge.
inline constexpr GLenum TEXTURE_EXTERNAL_OES = 0x8D65;
// Further units follow consecutively, as TEXTURE0 + n.
inline constexpr GLenum TEXTURE0 = 0x84C0;
inline constexpr GLenum TEXTURE_MAG_FILTER = 0x2800;
// The initial value for 2D textures expects mipmaps, so a texture with a single level samples as
// incomplete until this or TEXTURE_MAX_LEVEL is set.
inline constexpr GLenum TEXTURE_MIN_FILTER = 0x2801;
inline constexpr GLenum TEXTURE_WRAP_S = 0x2802;
inline constexpr GLenum TEXTURE_WRAP_T = 0x2803;
inline constexpr GLenum TEXTURE_WRAP_R = 0x8072;
inline constexpr GLenum TEXTURE_BASE_LEVEL = 0x813C;
inline constexpr GLenum TEXTURE_MAX_LEVEL = 0x813D;
// Each swizzle parameter takes RED, GREEN, BLUE, ALPHA, ZERO or ONE as its value.
inline constexpr GLenum TEXTURE_SWIZZLE_R = 0x8E42;
inline constexpr GLenum TEXTURE_SWIZZLE_G = 0x8E43;
inline constexpr GLenum TEXTURE_SWIZZLE_B = 0x8E44;
inline constexpr GLenum TEXTURE_SWIZZLE_A = 0x8E45;
inline constexpr GLenum NEAREST = 0x2600;
inline constexpr GLenum LINEAR = 0x2601;
// The first word is the filter within a level, the last the one between levels. These four are
// valid only for TEXTURE_MIN_FILTER.
inline constexpr GLenum NEAREST_MIPMAP_NEAREST = 0x2700;
inline constexpr GLenum LINEAR_MIPMAP_NEAREST = 0x2701;
inline constexpr GLenum NEAREST_MIPMAP_LINEAR = 0x2702;
inline constexpr GLenum LINEAR_MIPMAP_LINEAR = 0x2703;
inline constexpr GLenum REPEAT = 0x2901;
inline constexpr GLenum CLAMP_TO_EDGE = 0x812F;

// Pixel formats and types.
inline constexpr GLenum DEPTH_COMPONENT = 0x1902;
inline constexpr GLenum RED = 0x1903;
inline constexpr GLenum GREEN = 0x1904;
inline constexpr GLenum BLUE = 0x1905;
// Like LUMINANCE, not available as a texture format in a desktop core profile, where RED with a
// swizzle does the job.
inline constexpr GLenum ALPHA = 0x1906;
inline constexpr GLenum RGB = 0x1907;
inline constexpr GLenum RGBA = 0x1908;
inline constexpr GLenum LUMINANCE = 0x1909;
inline constexpr GLenum RG = 0x8227;
inline constexpr GLenum BGRA = 0x80E1;
// Equal to BGRA, so components_of covers both with one case.
inline constexpr GLenum BGRA_EXT = 0x80E1;
inline constexpr GLenum BGRA8_EXT = 0x93A1;
// The _INTEGER formats go with integer textures such as R32I; GL rejects mixing them with
// normalised or float ones.
inline constexpr GLenum RED_INTEGER = 0x8D94;
inline constexpr GLenum RG_INTEGER = 0x8228;
inline constexpr GLenum RGBA_INTEGER = 0x8D99;
inline constexpr GLenum DEPTH_STENCIL = 0x84F9;
// From here to DEPTH24_STENCIL8 the names are sized internal formats: they say how texels are
// stored, not how client memory is laid out, and components_of does not know them.
inline constexpr GLenum R8 = 0x8229;
inline constexpr GLenum R16 = 0x822A;
inline constexpr GLenum RG8 = 0x822B;
inline constexpr GLenum RG16 = 0x822C;
inline constexpr GLenum R16F = 0x822D;
inline constexpr GLenum R32F = 0x822E;
inline constexpr GLenum RG16F = 0x822F;
inline constexpr GLenum RG32F = 0x8230;
// Integer formats like this one need an integer sampler in the shader and cannot be filtered
// linearly.
inline constexpr GLenum R16UI = 0x8234;
inline constexpr GLenum R32I = 0x8235;
inline constexpr GLenum RGB8 = 0x8051;
inline constexpr GLenum RGBA8 = 0x8058;
inline constexpr GLenum RGBA16F = 0x881A;
inline constexpr GLenum RGBA32F = 0x8814;
inline constexpr GLenum RGBA32I = 0x8D82;
inline constexpr GLenum DEPTH_COMPONENT16 = 0x81A5;
inline constexpr GLenum DEPTH_COMPONENT24 = 0x81A6;
inline constexpr GLenum DEPTH_COMPONENT32F = 0x8CAC;
inline constexpr GLenum DEPTH24_STENCIL8 = 0x88F0;
inline constexpr GLenum BYTE = 0x1400;
inline constexpr GLenum UNSIGNED_BYTE = 0x1401;
inline constexpr GLenum SHORT = 0x1402;
inline constexpr GLenum UNSIGNED_SHORT = 0x1403;
inline constexpr GLenum INT = 0x1404;
inline constexpr GLenum UNSIGNED_INT = 0x1405;
inline constexpr GLenum FLOAT = 0x1406;
inline constexpr GLenum HALF_FLOAT = 0x140B;
// One 32-bit value with 24 bits of depth and 8 of stencil, so it has no size per component.
inline constexpr GLenum UNSIGNED_INT_24_8 = 0x84FA;
// In pixels; 0 means that rows are as long as the uploaded width.
inline constexpr GLenum UNPACK_ROW_LENGTH = 0x0CF2;
inline constexpr GLenum UNPACK_ALIGNMENT = 0x0CF5;
// Together with PACK_ALIGNMENT this sets the row stride that read_pixels_into_buffer computes.
inline constexpr GLenum PACK_ROW_LENGTH = 0x0D02;
inline constexpr GLenum PACK_ALIGNMENT = 0x0D05;

// Framebuffers.
inline constexpr GLenum FRAMEBUFFER = 0x8D40;
// Binding FRAMEBUFFER replaces both the read and the draw binding; these two targets change one
// each.
inline constexpr GLenum READ_FRAMEBUFFER = 0x8CA8;
inline constexpr GLenum DRAW_FRAMEBUFFER = 0x8CA9;
inline constexpr GLenum RENDERBUFFER = 0x8D41;
// Further colour attachments follow consecutively, as COLOR_ATTACHMENT0 + i.
inline constexpr GLenum COLOR_ATTACHMENT0 = 0x8CE0;
inline constexpr GLenum FRAMEBUFFER_ATTACHMENT_OBJECT_TYPE = 0x8CD0;
inline constexpr GLenum FRAMEBUFFER_ATTACHMENT_OBJECT_NAME = 0x8CD1;
inline constexpr GLenum RENDERBUFFER_WIDTH = 0x8D42;
inline constexpr GLenum RENDERBUFFER_HEIGHT = 0x8D43;
inline constexpr GLenum DEPTH_ATTACHMENT = 0x8D00;
inline constexpr GLenum STENCIL_ATTACHMENT = 0x8D20;
inline constexpr GLenum DEPTH_STENCIL_ATTACHMENT = 0x821A;
inline constexpr GLenum FRAMEBUFFER_COMPLETE = 0x8CD5;
// COLOR, DEPTH and STENCIL name the default framebuffer's buffers when invalidating; framebuffer
// objects take the attachment names instead.
inline constexpr GLenum COLOR = 0x1800;
inline constexpr GLenum DEPTH = 0x1801;
inline constexpr GLenum STENCIL = 0x1802;
// Clear bits are combined with OR: all three together are 0x4500.
inline constexpr GLbitfield DEPTH_BUFFER_BIT = 0x00000100;
inline constexpr GLbitfield STENCIL_BUFFER_BIT = 0x00000400;
inline constexpr GLbitfield COLOR_BUFFER_BIT = 0x00004000;

// Capabilities.
inline constexpr GLenum CULL_FACE = 0x0B44;
inline constexpr GLenum DEPTH_TEST = 0x0B71;
inline constexpr GLenum STENCIL_TEST = 0x0B90;
inline constexpr GLenum BLEND = 0x0BE2;
inline constexpr GLenum SCISSOR_TEST = 0x0C11;
inline constexpr GLenum SHADER_PIXEL_LOCAL_STORAGE_EXT = 0x8F64;
inline constexpr GLenum DEBUG_OUTPUT = 0x92E0;
// Makes messages arrive within the call that caused them, at some cost in speed.
inline constexpr GLenum DEBUG_OUTPUT_SYNCHRONOUS = 0x8242;

// Depth functions.
inline constexpr GLenum NEVER = 0x0200;
inline constexpr GLenum LESS = 0x0201;
inline constexpr GLenum EQUAL = 0x0202;
inline constexpr GLenum LEQUAL = 0x0203;
inline constexpr GLenum GREATER = 0x0204;
inline constexpr GLenum ALWAYS = 0x0207;

// Blending.
inline constexpr GLenum ZERO = 0;
// Small values repeat across groups: ONE equals LINES, and ZERO equals POINTS and NO_ERROR. All
// are plain GLenum, so the compiler does not catch a mix-up.
inline constexpr GLenum ONE = 1;
inline constexpr GLenum SRC_COLOR = 0x0300;
inline constexpr GLenum ONE_MINUS_SRC_COLOR = 0x0301;
inline constexpr GLenum SRC_ALPHA = 0x0302;
inline constexpr GLenum ONE_MINUS_SRC_ALPHA = 0x0303;
inline constexpr GLenum DST_ALPHA = 0x0304;
inline constexpr GLenum ONE_MINUS_DST_ALPHA = 0x0305;
inline constexpr GLenum DST_COLOR = 0x0306;
inline constexpr GLenum ONE_MINUS_DST_COLOR = 0x0307;
// Takes its factor from the blend colour set in the context, not from a fragment.
inline constexpr GLenum CONSTANT_COLOR = 0x8001;
inline constexpr GLenum ONE_MINUS_CONSTANT_COLOR = 0x8002;
// The SRC1 factors read a second fragment shader output, so the shader must declare one.
inline constexpr GLenum SRC1_ALPHA = 0x8589;
inline constexpr GLenum SRC1_COLOR = 0x88F9;
inline constexpr GLenum ONE_MINUS_SRC1_COLOR = 0x88FA;
inline constexpr GLenum ONE_MINUS_SRC1_ALPHA = 0x88FB;
inline constexpr GLenum FUNC_ADD = 0x8006;
// MIN and MAX ignore the blend factors.
inline constexpr GLenum MIN = 0x8007;
inline constexpr GLenum MAX = 0x8008;
inline constexpr GLenum FUNC_SUBTRACT = 0x800A;
// Computes destination minus source, the opposite order of FUNC_SUBTRACT.
inline constexpr GLenum FUNC_REVERSE_SUBTRACT = 0x800B;
// From here to HSL_LUMINOSITY_KHR the values are blend equations, not factors, and need the
// advanced blend extension.
inline constexpr GLenum MULTIPLY_KHR = 0x9294;
inline constexpr GLenum SCREEN_KHR = 0x9295;
inline constexpr GLenum OVERLAY_KHR = 0x9296;
inline constexpr GLenum DARKEN_KHR = 0x9297;
inline constexpr GLenum LIGHTEN_KHR = 0x9298;
inline constexpr GLenum COLORDODGE_KHR = 0x9299;
inline constexpr GLenum COLORBURN_KHR = 0x929A;
inline constexpr GLenum HARDLIGHT_KHR = 0x929B;
inline constexpr GLenum SOFTLIGHT_KHR = 0x929C;
inline constexpr GLenum DIFFERENCE_KHR = 0x929E;
inline constexpr GLenum EXCLUSION_KHR = 0x92A0;
inline constexpr GLenum HSL_HUE_KHR = 0x92AD;
inline constexpr GLenum HSL_SATURATION_KHR = 0x92AE;
inline constexpr GLenum HSL_COLOR_KHR = 0x92AF;
inline constexpr GLenum HSL_LUMINOSITY_KHR = 0x92B0;

// Shaders and programs.
inline constexpr GLenum FRAGMENT_SHADER = 0x8B30;
inline constexpr GLenum VERTEX_SHADER = 0x8B31;
inline constexpr GLenum DELETE_STATUS = 0x8B80;
inline constexpr GLenum COMPILE_STATUS = 0x8B81;
inline constexpr GLenum LINK_STATUS = 0x8B82;
// Counts the terminating NUL, which info_log drops; 0 means that there is no log.
inline constexpr GLenum INFO_LOG_LENGTH = 0x8B84;
// Has to be set before linking to influence the binary that get_program_binary returns.
inline constexpr GLenum PROGRAM_BINARY_RETRIEVABLE_HINT = 0x8257;
inline constexpr GLenum PROGRAM_BINARY_LENGTH = 0x8741;

// Buffers.
inline constexpr GLenum ARRAY_BUFFER = 0x8892;
// This binding belongs to the vertex array object, whereas ARRAY_BUFFER belongs to the context.
inline constexpr GLenum ELEMENT_ARRAY_BUFFER = 0x8893;
inline constexpr GLenum PIXEL_PACK_BUFFER = 0x88EB;
inline constexpr GLenum PIXEL_UNPACK_BUFFER = 0x88EC;
inline constexpr GLenum STREAM_DRAW = 0x88E0;
inline constexpr GLenum STREAM_READ = 0x88E1;
inline constexpr GLenum STREAM_COPY = 0x88E2;
inline constexpr GLenum STATIC_DRAW = 0x88E4;
inline constexpr GLenum DYNAMIC_DRAW = 0x88E8;
// The three access values are enumerants for map_buffer, not bits; on GL ES it translates them
// into the MAP bits below.
inline constexpr GLenum READ_ONLY = 0x88B8;
inline constexpr GLenum WRITE_ONLY = 0x88B9;
inline constexpr GLenum READ_WRITE = 0x88BA;
inline constexpr GLenum BUFFER_SIZE = 0x8764;
inline constexpr GLbitfield MAP_READ_BIT = 0x0001;
inline constexpr GLbitfield MAP_WRITE_BIT = 0x0002;
// Cannot be combined with MAP_READ_BIT, since the old contents are given up.
inline constexpr GLbitfield MAP_INVALIDATE_RANGE_BIT = 0x0004;
inline constexpr GLbitfield MAP_INVALIDATE_BUFFER_BIT = 0x0008;

// Primitives.
inline constexpr GLenum POINTS = 0x0000;
inline constexpr GLenum LINES = 0x0001;
inline constexpr GLenum TRIANGLES = 0x0004;
inline constexpr GLenum TRIANGLE_STRIP = 0x0005;
inline constexpr GLenum FIRST_VERTEX_CONVENTION = 0x8E4D;
inline constexpr GLenum LAST_VERTEX_CONVENTION = 0x8E4E;

// Queries.
inline constexpr GLenum TIME_ELAPSED = 0x88BF;
// Not available in core GL ES, which only offers ANY_SAMPLES_PASSED, a yes or no answer.
inline constexpr GLenum SAMPLES_PASSED = 0x8914;
inline constexpr GLenum ANY_SAMPLES_PASSED = 0x8C2F;
inline constexpr GLenum QUERY_RESULT = 0x8866;
inline constexpr GLenum QUERY_RESULT_AVAILABLE = 0x8867;

// Debug output.
inline constexpr GLenum DEBUG_NEXT_LOGGED_MESSAGE_LENGTH = 0x8243;
inline constexpr GLenum DEBUG_SOURCE_API = 0x8246;
inline constexpr GLenum DEBUG_SOURCE_WINDOW_SYSTEM = 0x8247;
inline constexpr GLenum DEBUG_SOURCE_SHADER_COMPILER = 0x8248;
inline constexpr GLenum DEBUG_SOURCE_THIRD_PARTY = 0x8249;
// Messages the program inserts itself may only use this source or DEBUG_SOURCE_THIRD_PARTY.
inline constexpr GLenum DEBUG_SOURCE_APPLICATION = 0x824A;
inline constexpr GLenum DEBUG_SOURCE_OTHER = 0x824B;
inline constexpr GLenum DEBUG_TYPE_ERROR = 0x824C;
inline constexpr GLenum DEBUG_TYPE_DEPRECATED_BEHAVIOR = 0x824D;
inline constexpr GLenum DEBUG_TYPE_UNDEFINED_BEHAVIOR = 0x824E;
inline constexpr GLenum DEBUG_TYPE_PORTABILITY = 0x824F;
inline constexpr GLenum DEBUG_TYPE_PERFORMANCE = 0x8250;
inline constexpr GLenum DEBUG_TYPE_OTHER = 0x8251;
inline constexpr GLenum DEBUG_TYPE_MARKER = 0x8268;
inline constexpr GLenum DEBUG_TYPE_PUSH_GROUP = 0x8269;
inline constexpr GLenum DEBUG_TYPE_POP_GROUP = 0x826A;
// Severities cannot be compared by number: this, the least severe, has the smallest value, and
// HIGH (0x9146) is below LOW (0x9148).
inline constexpr GLenum DEBUG_SEVERITY_NOTIFICATION = 0x826B;
// Sizes the text buffer in get_debug_messages.
inline constexpr GLenum MAX_DEBUG_MESSAGE_LENGTH = 0x9143;
// Once the log holds this many messages, new ones are dropped until it is read.
inline constexpr GLenum MAX_DEBUG_LOGGED_MESSAGES = 0x9144;
inline constexpr GLenum DEBUG_LOGGED_MESSAGES = 0x9145;
inline constexpr GLenum DEBUG_SEVERITY_HIGH = 0x9146;
inline constexpr GLenum DEBUG_SEVERITY_MEDIUM = 0x9147;
inline constexpr GLenum DEBUG_SEVERITY_LOW = 0x9148;

}  // namespace vexil::gl
