# Writes the C++ block between "<!-- host-example begin -->" and
# "<!-- host-example end -->" in README to OUT, so the README's host
# example is compiled and run as a test.
# usage: cmake -DREADME=README.md -DOUT=example.cpp -P extract_readme_example.cmake
file(READ "${README}" text)
string(FIND "${text}" "<!-- host-example begin -->" begin)
string(FIND "${text}" "<!-- host-example end -->" end)
if(begin EQUAL -1 OR end EQUAL -1 OR end LESS begin)
  message(FATAL_ERROR "${README}: no host-example block")
endif()
math(EXPR span "${end} - ${begin}")
string(SUBSTRING "${text}" ${begin} ${span} block)
string(FIND "${block}" "```cpp\n" fence)
string(FIND "${block}" "\n```" close REVERSE)
if(fence EQUAL -1 OR close EQUAL -1)
  message(FATAL_ERROR "${README}: the host-example block holds no cpp fence")
endif()
math(EXPR from "${fence} + 7")
math(EXPR length "${close} + 1 - ${from}")
string(SUBSTRING "${block}" ${from} ${length} code)
# Rewrite only when the code changed, so the test does not rebuild for
# edits elsewhere in README.
set(old "")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL code)
  file(WRITE "${OUT}" "${code}")
endif()
