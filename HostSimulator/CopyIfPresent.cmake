# Copies SOURCE to DESTINATION when SOURCE exists (the definition may not be
# written yet in a fresh tree).
if(EXISTS "${SOURCE}")
  file(COPY_FILE "${SOURCE}" "${DESTINATION}" ONLY_IF_DIFFERENT)
endif()
