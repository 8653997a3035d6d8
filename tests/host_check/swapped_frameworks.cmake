# Framework libraries whose headers declare two virtual operations in each other's place: each is
# the stand-in built from a copy of host/ with the two declarations exchanged, so that its tables
# have the right number of slots but not the module's order. The host check must refuse each.
#   morla_swapped_framework(NAME HEADER FIRST SECOND) -> host_check/libNAME.so
function(morla_swapped_framework name header first second)
  file(READ ${PROJECT_SOURCE_DIR}/host/${header} text)
  string(FIND "${text}" "${first}" at_first)
  string(FIND "${text}" "${second}" at_second)
  if(at_first EQUAL -1 OR at_second EQUAL -1)
    message(FATAL_ERROR "host/${header} no longer declares '${first}' and '${second}'")
  endif()
  string(REPLACE "${first}" "@MORLA_SWAP@" text "${text}")
  string(REPLACE "${second}" "${first}" text "${text}")
  string(REPLACE "@MORLA_SWAP@" "${second}" text "${text}")
  set(folder ${CMAKE_CURRENT_BINARY_DIR}/host_check/${name}-include)
  file(WRITE ${folder}/host/${header} "${text}")
  add_library(${name} SHARED ${PROJECT_SOURCE_DIR}/host/smd_device.cc)
  # The exchanged copy comes first; the other headers are the source's.
  target_include_directories(${name} BEFORE PRIVATE ${folder})
  target_link_libraries(${name} PRIVATE PkgConfig::JSONCPP Boost::headers Boost::date_time)
  set_target_properties(${name} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/host_check)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
endfunction()

morla_swapped_framework(swapped_busy_stalled smd_device.h
  "virtual bool IsProcessing();" "virtual bool IsStalled();")
morla_swapped_framework(swapped_refresh_process smd_device.h
  "virtual int RefreshStatus();" "virtual int process(unsigned char* frame, unsigned int length);")
morla_swapped_framework(swapped_history_threshold host_services.h
  "virtual void SaveDeviceHistory(const unsigned char* record, unsigned length);"
  "virtual void CheckThreshold(const std::string& id, const std::string& name, float value,
                              int flag);")
set(morla_swapped_frameworks swapped_busy_stalled swapped_refresh_process
    swapped_history_threshold)
