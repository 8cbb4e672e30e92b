# One place for the language level, warnings and Qt defines of every target.
add_library(brenvo_options INTERFACE)
target_compile_features(brenvo_options INTERFACE cxx_std_20)
target_compile_options(brenvo_options INTERFACE
  $<$<CXX_COMPILER_ID:GNU,Clang>:-Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
                                  -Wold-style-cast -Woverloaded-virtual -Wno-missing-field-initializers>)
target_compile_definitions(brenvo_options INTERFACE
  QT_NO_KEYWORDS
  QT_NO_CONTEXTLESS_CONNECT
  QT_USE_QSTRINGBUILDER
  QT_NO_URL_CAST_FROM_STRING
  QT_STRICT_ITERATORS)

option(BRENVO_WERROR "Treat warnings as errors" OFF)
if(BRENVO_WERROR)
  target_compile_options(brenvo_options INTERFACE -Werror)
endif()

option(BRENVO_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
if(BRENVO_SANITIZE)
  target_compile_options(brenvo_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
                                                  -fno-sanitize-recover=undefined)
  target_link_options(brenvo_options INTERFACE -fsanitize=address,undefined)
endif()

# Product code also spells out every text conversion; tests may use plain literals.
add_library(brenvo_strict_text INTERFACE)
target_compile_definitions(brenvo_strict_text INTERFACE
  QT_NO_CAST_FROM_ASCII
  QT_NO_CAST_TO_ASCII
  QT_NO_CAST_FROM_BYTEARRAY)
