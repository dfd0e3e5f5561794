# The station configuration, chosen at build time: which instrument this build
# serves, and on which network, when run without options. The values are
# compiled in (src/station.h); a run's options override them under the same
# rules (src/config_rules.cpp), and tests/config_cases.txt holds the cases
# that prove both alike.
#
#   STATION_ADDRESS     this computer on the instrument's network
#   INSTRUMENT_ADDRESS  the address the instrument is given
#   INSTRUMENT_MAC      the instrument's hardware address (":" or "-" throughout, any case)
#   INSTRUMENT_NAME     the host name handed to the instrument: six characters
#
# A bad value stops the configure step with one message that names the
# variable, shows the value and says what is expected. Included before
# project(), so that a bad value fails at once, before compiler detection.

# The default build's values, which the tests pin.
set(STATION_DEFAULT_ADDRESS "10.1.1.100")
set(STATION_DEFAULT_INSTRUMENT_ADDRESS "10.1.1.101")
set(STATION_DEFAULT_INSTRUMENT_MAC "00:01:E6:02:E4:51")
set(STATION_DEFAULT_INSTRUMENT_NAME "instr1")

set(STATION_ADDRESS "${STATION_DEFAULT_ADDRESS}" CACHE STRING "This computer's IPv4 address on the instrument's network")
set(INSTRUMENT_ADDRESS "${STATION_DEFAULT_INSTRUMENT_ADDRESS}" CACHE STRING "The IPv4 address the instrument is given")
set(INSTRUMENT_MAC "${STATION_DEFAULT_INSTRUMENT_MAC}" CACHE STRING "The instrument's hardware address, the only one served")
set(INSTRUMENT_NAME "${STATION_DEFAULT_INSTRUMENT_NAME}" CACHE STRING "The host name handed to the instrument: exactly six printable ASCII characters")

set(STATION_VALUES_TEMPLATE ${CMAKE_CURRENT_LIST_DIR}/../src/station_values.h.in)

function(station_config_error variable value expected)
  message(FATAL_ERROR "${variable} is \"${value}\": ${expected}")
endfunction()

# Splits a dotted IPv4 address into OCTETS_VAR, or stops with a message.
# Leading zeros are refused: the address conversion reads them as octal.
function(station_parse_ipv4 variable octets_var)
  set(value "${${variable}}")
  set(expected "expected an IPv4 address as four decimal numbers 0 to 255 without leading zeros, such as 10.1.1.100")
  if(NOT value MATCHES "^(0|[1-9][0-9]?[0-9]?)\\.(0|[1-9][0-9]?[0-9]?)\\.(0|[1-9][0-9]?[0-9]?)\\.(0|[1-9][0-9]?[0-9]?)$")
    station_config_error(${variable} "${value}" "${expected}")
  endif()
  set(octets ${CMAKE_MATCH_1} ${CMAKE_MATCH_2} ${CMAKE_MATCH_3} ${CMAKE_MATCH_4})
  foreach(octet IN LISTS octets)
    if(octet GREATER 255)
      station_config_error(${variable} "${value}" "${expected}")
    endif()
  endforeach()
  set(${octets_var} ${octets} PARENT_SCOPE)
endfunction()

# An address a host on the instrument's /24 can hold and be sent to.
function(station_check_host_address variable octets)
  set(value "${${variable}}")
  list(GET octets 0 first)
  list(GET octets 3 last)
  if(value STREQUAL "0.0.0.0" OR value STREQUAL "255.255.255.255")
    set(why "the unset and the broadcast address name no host")
  elseif(first EQUAL 0)
    set(why "0.x.x.x addresses stand for this network, not a host")
  elseif(first EQUAL 127)
    set(why "a loopback address never reaches the instrument")
  elseif(first GREATER_EQUAL 224 AND first LESS_EQUAL 239)
    set(why "a multicast address names a group, not a host")
  elseif(first GREATER_EQUAL 240)
    set(why "240.0.0.0/4 is reserved")
  elseif(last EQUAL 0 OR last EQUAL 255)
    set(why "it is the network or broadcast address of its /24 (the subnet mask handed out is 255.255.255.0)")
  else()
    return()
  endif()
  station_config_error(${variable} "${value}" "expected a host address, such as 10.1.1.100: ${why}")
endfunction()

function(station_check_config)
  station_parse_ipv4(STATION_ADDRESS station)
  station_parse_ipv4(INSTRUMENT_ADDRESS instrument)
  station_check_host_address(STATION_ADDRESS "${station}")
  station_check_host_address(INSTRUMENT_ADDRESS "${instrument}")
  # The pair names the instrument's address, unless only the station's was
  # changed from its default; the reason speaks of the other one.
  if(INSTRUMENT_ADDRESS STREQUAL STATION_DEFAULT_INSTRUMENT_ADDRESS
     AND NOT STATION_ADDRESS STREQUAL STATION_DEFAULT_ADDRESS)
    set(named STATION_ADDRESS)
    set(other "the instrument address")
    set(other_net "${instrument}")
  else()
    set(named INSTRUMENT_ADDRESS)
    set(other "the station address")
    set(other_net "${station}")
  endif()
  if(STATION_ADDRESS STREQUAL INSTRUMENT_ADDRESS)
    station_config_error(${named} "${${named}}"
      "expected an address other than ${other}: the instrument and this computer cannot share one")
  endif()
  list(SUBLIST station 0 3 station_net)
  list(SUBLIST instrument 0 3 instrument_net)
  if(NOT station_net STREQUAL instrument_net)
    list(SUBLIST other_net 0 3 other_net)
    string(REPLACE ";" "." net "${other_net}")
    station_config_error(${named} "${${named}}"
      "expected an address in ${other}'s network ${net}.0/24: the reply's subnet mask is fixed at 255.255.255.0, so the instrument would get a server and gateway off its own subnet")
  endif()

  set(hex "[0-9A-Fa-f][0-9A-Fa-f]")
  # One separator throughout: a mix is more likely a typing slip than a MAC.
  if(NOT INSTRUMENT_MAC MATCHES "^${hex}(:${hex})(:${hex})(:${hex})(:${hex})(:${hex})$"
     AND NOT INSTRUMENT_MAC MATCHES "^${hex}(-${hex})(-${hex})(-${hex})(-${hex})(-${hex})$")
    station_config_error(INSTRUMENT_MAC "${INSTRUMENT_MAC}"
      "expected six hexadecimal bytes, all separated by \":\" or all by \"-\", such as 00:01:E6:02:E4:51")
  endif()
  string(REGEX REPLACE "[:-]" ";" mac_bytes "${INSTRUMENT_MAC}")
  list(GET mac_bytes 0 first)
  math(EXPR group_bit "0x${first} & 1")
  if(group_bit)
    station_config_error(INSTRUMENT_MAC "${INSTRUMENT_MAC}"
      "expected the address of one network card: the lowest bit of the first byte is set, so this is a group (multicast) address")
  endif()
  if(INSTRUMENT_MAC MATCHES "^00[:-]00[:-]00[:-]00[:-]00[:-]00$")
    station_config_error(INSTRUMENT_MAC "${INSTRUMENT_MAC}"
      "expected the address of one network card: an all-zero address would match any short or empty datagram")
  endif()

  string(LENGTH "${INSTRUMENT_NAME}" name_length)
  if(NOT name_length EQUAL 6 OR NOT INSTRUMENT_NAME MATCHES "^[ -~]+$")
    station_config_error(INSTRUMENT_NAME "${INSTRUMENT_NAME}"
      "expected exactly six printable ASCII characters: the reply carries the host name in exactly six bytes")
  endif()
endfunction()

# Writes the values as C++ text into DIR/station_values.h.
function(station_write_config dir)
  string(REGEX REPLACE "[:-]" ";" mac_bytes "${INSTRUMENT_MAC}")
  string(TOUPPER "${mac_bytes}" mac_bytes)
  list(TRANSFORM mac_bytes PREPEND "0x")
  string(REPLACE ";" ", " STATION_MAC_BYTES "${mac_bytes}")
  string(REPLACE "\\" "\\\\" STATION_NAME_LITERAL "${INSTRUMENT_NAME}")
  string(REPLACE "\"" "\\\"" STATION_NAME_LITERAL "${STATION_NAME_LITERAL}")
  configure_file(${STATION_VALUES_TEMPLATE} ${dir}/station_values.h @ONLY)
endfunction()

# Trailing blanks are dropped, as the cache does with a value given by -D,
# wherever the value came from; a run's options do the same.
foreach(variable STATION_ADDRESS INSTRUMENT_ADDRESS INSTRUMENT_MAC INSTRUMENT_NAME)
  string(REGEX REPLACE "[ \t\r]+$" "" ${variable} "${${variable}}")
endforeach()
station_check_config()

# The tests pin the bytes and transcript of the default configuration.
string(TOUPPER "${INSTRUMENT_MAC}" mac)
string(REPLACE "-" ":" mac "${mac}")
if(STATION_ADDRESS STREQUAL STATION_DEFAULT_ADDRESS AND INSTRUMENT_ADDRESS STREQUAL STATION_DEFAULT_INSTRUMENT_ADDRESS
   AND mac STREQUAL STATION_DEFAULT_INSTRUMENT_MAC AND INSTRUMENT_NAME STREQUAL STATION_DEFAULT_INSTRUMENT_NAME)
  set(STATION_DEFAULT_CONFIG ON)
  set(tag "")
else()
  set(STATION_DEFAULT_CONFIG OFF)
  # A package of another configuration carries a digest of it in its
  # version, so that it installs over the default one; its description and
  # man page say what it serves.
  string(SHA256 digest "${STATION_ADDRESS} ${INSTRUMENT_ADDRESS} ${mac} ${INSTRUMENT_NAME}")
  string(SUBSTRING "${digest}" 0 8 digest)
  set(tag "+cfg.${digest}")
endif()
set(STATION_CONFIG_TAG "${tag}" CACHE INTERNAL "The package version's suffix for this configuration")
# How the configuration reads in the package's description, in two lines.
set(STATION_CONFIG_ADDRESSES "station address ${STATION_ADDRESS}, instrument address ${INSTRUMENT_ADDRESS},"
    CACHE INTERNAL "The built-in addresses, in words")
set(STATION_CONFIG_INSTRUMENT "hardware address ${mac}, host name ${INSTRUMENT_NAME}."
    CACHE INTERNAL "The built-in hardware address and host name, in words")
