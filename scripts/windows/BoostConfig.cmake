# Boost for the Windows build: the host's headers (Asio and Beast over Winsock) and Boost.URL
# compiled by scripts/build-windows.
get_filename_component(_boost_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
set(Boost_VERSION 1.81.0)
set(Boost_FOUND TRUE)
if(NOT TARGET Boost::headers)
  add_library(Boost::headers INTERFACE IMPORTED)
  set_target_properties(Boost::headers PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${_boost_prefix}/boost/include"
    INTERFACE_COMPILE_DEFINITIONS "_WIN32_WINNT=0x0A00;WIN32_LEAN_AND_MEAN;NOMINMAX"
    INTERFACE_LINK_LIBRARIES "ws2_32;mswsock")
  add_library(Boost::boost ALIAS Boost::headers)
endif()
if(NOT TARGET Boost::url)
  add_library(Boost::url STATIC IMPORTED)
  set_target_properties(Boost::url PROPERTIES
    IMPORTED_LOCATION "${_boost_prefix}/lib/libboost_url.a"
    INTERFACE_COMPILE_DEFINITIONS "BOOST_URL_NO_LIB"
    INTERFACE_LINK_LIBRARIES Boost::headers)
endif()
