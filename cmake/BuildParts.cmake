# The optional parts of the build and the configure summary.
#
# A part's option is AUTO, ON or OFF (any CMake truth value is taken as ON
# or OFF). For a part QZBMP_BUILD_<P>:
#   qzbmp_part(QZBMP_BUILD_<P> DEFAULT "description")   declares the option
#   qzbmp_part_begin(QZBMP_BUILD_<P>)    sets QZBMP_WITH_<P> to "not OFF"
#   qzbmp_part_needs(QZBMP_BUILD_<P> CONDITION... "what is needed")
#       when CONDITION is false: AUTO leaves the part out, ON stops with an
#       error naming what is missing
#   qzbmp_part_summary()                 prints every part and its state
# QZBMP_DETAIL_<P>, when set, is printed after the part's state.

set(QZBMP_PARTS "" CACHE INTERNAL "")

function(qzbmp_part var default doc)
  set(${var} ${default} CACHE STRING "${doc} (AUTO, ON or OFF)")
  set_property(CACHE ${var} PROPERTY STRINGS AUTO ON OFF)
  string(TOUPPER "${${var}}" value)
  if(value STREQUAL "AUTO")
  elseif(value MATCHES "^(ON|YES|TRUE|Y|1)$")
    set(value ON)
  elseif(value MATCHES "^(OFF|NO|FALSE|N|0|)$")
    set(value OFF)
  else()
    message(FATAL_ERROR "${var} is \"${${var}}\"; use AUTO, ON or OFF")
  endif()
  set(${var} ${value} PARENT_SCOPE)
  set(parts ${QZBMP_PARTS})
  if(NOT var IN_LIST parts)
    list(APPEND parts ${var})
  endif()
  set(QZBMP_PARTS "${parts}" CACHE INTERNAL "")
  set_property(GLOBAL PROPERTY ${var}_DOC "${doc}")
endfunction()

# An earlier name of a part: given on the command line it sets the part and
# is then forgotten, so the part's own option stays the one to change.
# Call it before qzbmp_part for the part.
function(qzbmp_part_alias old var)
  if(DEFINED ${old})
    message(STATUS "${old} is now called ${var}")
    set(${var} "${${old}}" CACHE STRING "" FORCE)
    unset(${old} CACHE)
  endif()
endfunction()

function(qzbmp_part_with_name var out)
  string(REGEX REPLACE "^QZBMP_BUILD_" "QZBMP_WITH_" with ${var})
  set(${out} ${with} PARENT_SCOPE)
endfunction()

macro(qzbmp_part_begin var)
  qzbmp_part_with_name(${var} _qzbmp_with)
  if(${var} STREQUAL "OFF")
    set(${_qzbmp_with} OFF)
  else()
    set(${_qzbmp_with} ON)
  endif()
  string(REGEX REPLACE "^QZBMP_BUILD_" "QZBMP_DETAIL_" _qzbmp_detail ${var})
  unset(${_qzbmp_detail})
endmacro()

macro(qzbmp_part_needs var)
  set(_qzbmp_args ${ARGN})
  list(POP_BACK _qzbmp_args _qzbmp_what)
  qzbmp_part_with_name(${var} _qzbmp_with)
  string(REGEX REPLACE "^QZBMP_BUILD_" "QZBMP_DETAIL_" _qzbmp_detail ${var})
  if(${_qzbmp_with})
    if(${_qzbmp_args})
    elseif(${var} STREQUAL "ON")
      message(FATAL_ERROR "${var}=ON needs ${_qzbmp_what}, which is not "
        "found. Install it (bash scripts/deps.sh ci installs every part's "
        "packages) or configure with -D${var}=AUTO or OFF.")
    else()
      set(${_qzbmp_with} OFF)
      set(${_qzbmp_detail} "left out: ${_qzbmp_what} not found")
    endif()
  endif()
endmacro()

function(qzbmp_part_summary)
  message(STATUS "")
  message(STATUS "qzbmprd80 ${PROJECT_VERSION}: what this build makes")
  message(STATUS "  module      yes  libqzbmprd80.so, installed in "
                 "<prefix>/${QZBMP_INSTALL_MODULEDIR}")
  foreach(var ${QZBMP_PARTS})
    qzbmp_part_with_name(${var} with)
    string(REGEX REPLACE "^QZBMP_BUILD_" "" name ${var})
    string(TOLOWER "${name}" name)
    string(REGEX REPLACE "^QZBMP_BUILD_" "QZBMP_DETAIL_" detail ${var})
    get_property(doc GLOBAL PROPERTY ${var}_DOC)
    if(${with})
      set(state "yes")
    else()
      set(state "no ")
    endif()
    set(line "${name}          ")
    string(SUBSTRING "${line}" 0 10 line)
    if(DEFINED ${detail})
      set(text "${${detail}}")
    elseif(${var} STREQUAL "OFF")
      set(text "off (-D${var}=ON to build)")
    else()
      set(text "${doc}")
    endif()
    message(STATUS "  ${line}  ${state}  ${${var}}: ${text}")
  endforeach()
  if(DEFINED QZBMP_VECTOR AND NOT QZBMP_VECTOR)
    message(STATUS "  vector      no   QZBMP_VECTOR=OFF: portable code paths only")
  endif()
  if(QZBMP_SANITIZE)
    message(STATUS "  sanitize    yes  QZBMP_SANITIZE=ON: ASan and UBSan")
  endif()
  message(STATUS "")
endfunction()
