// Preprocessor helpers for the record macros: iteration over a field list.
#pragma once

#define ZEL_PP_CONCAT_INNER(a, b) a##b
// The extra level lets macro arguments expand first; an operand of ## is pasted exactly as
// written.
#define ZEL_PP_CONCAT(a, b) ZEL_PP_CONCAT_INNER(a, b)
#define ZEL_PP_STR(x) #x
// Lets ZEL_PP_LIST emit the bare names, as zel_tie() needs for its std::tie arguments.
#define ZEL_PP_IDENT(x) x

#define ZEL_PP_PARENS ()
// Each nested level forces more rescans, at least 256 in all, and each rescan can unroll one more
// ZEL_PP_LIST_HELPER step. This bounds the list length.
#define ZEL_PP_EXPAND(...) ZEL_PP_EXPAND4(ZEL_PP_EXPAND4(ZEL_PP_EXPAND4(ZEL_PP_EXPAND4(__VA_ARGS__))))
#define ZEL_PP_EXPAND4(...) ZEL_PP_EXPAND3(ZEL_PP_EXPAND3(ZEL_PP_EXPAND3(ZEL_PP_EXPAND3(__VA_ARGS__))))
#define ZEL_PP_EXPAND3(...) ZEL_PP_EXPAND2(ZEL_PP_EXPAND2(ZEL_PP_EXPAND2(ZEL_PP_EXPAND2(__VA_ARGS__))))
#define ZEL_PP_EXPAND2(...) ZEL_PP_EXPAND1(ZEL_PP_EXPAND1(ZEL_PP_EXPAND1(ZEL_PP_EXPAND1(__VA_ARGS__))))
#define ZEL_PP_EXPAND1(...) __VA_ARGS__

// ZEL_PP_LIST(m, a, b, c) -> m(a), m(b), m(c)
#define ZEL_PP_LIST(macro, first, ...) \
  macro(first) __VA_OPT__(ZEL_PP_EXPAND(ZEL_PP_LIST_HELPER(macro, __VA_ARGS__)))
// The comma leads each item, so none trails the last; __VA_OPT__ ends the recursion once no
// arguments remain.
#define ZEL_PP_LIST_HELPER(macro, first, ...) \
  , macro(first) __VA_OPT__(ZEL_PP_LIST_AGAIN ZEL_PP_PARENS(macro, __VA_ARGS__))
// Naming the helper only on a later scan avoids the preprocessor's ban on a macro expanding inside
// itself.
#define ZEL_PP_LIST_AGAIN() ZEL_PP_LIST_HELPER

// ZEL_PP_COUNT(a, b, c) -> 3 (up to 64 arguments)
#define ZEL_PP_COUNT(...)                                                                                    \
  ZEL_PP_COUNT_IMPL(__VA_ARGS__, 64, 63, 62, 61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48, 47, 46, \
                    45, 44, 43, 42, 41, 40, 39, 38, 37, 36, 35, 34, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24,  \
                    23, 22, 21, 20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0)
// The arguments push the descending numbers right, so N, the 65th parameter, is the count: with
// three, 64 down to 4 fill _4 to _64 and N is 3. An empty call yields 1.
#define ZEL_PP_COUNT_IMPL(_1, _2, _3, _4, _5, _6, _7, _8, _9, _10, _11, _12, _13, _14, _15, _16, _17, _18, \
                          _19, _20, _21, _22, _23, _24, _25, _26, _27, _28, _29, _30, _31, _32, _33, _34,  \
                          _35, _36, _37, _38, _39, _40, _41, _42, _43, _44, _45, _46, _47, _48, _49, _50,  \
                          _51, _52, _53, _54, _55, _56, _57, _58, _59, _60, _61, _62, _63, _64, N, ...)    \
  N
