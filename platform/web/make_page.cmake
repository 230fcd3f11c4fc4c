# Puts the module's script into the page template in place of the line
# "<!-- module -->", so the page is one self-contained file.
# Usage: cmake -DTEMPLATE=page.html -DSCRIPT=module.js -DOUT=page.html -P make_page.cmake
file(READ "${TEMPLATE}" page)
file(READ "${SCRIPT}" script)
string(FIND "${page}" "<!-- module -->" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${TEMPLATE}: no <!-- module --> line")
endif()
string(FIND "${script}" "</script" closing)
if(NOT closing EQUAL -1)
  message(FATAL_ERROR "${SCRIPT}: contains </script, which would end the page's script early")
endif()
string(REPLACE "<!-- module -->" "<script>\n${script}\n</script>" page "${page}")
file(WRITE "${OUT}.tmp" "${page}")
file(RENAME "${OUT}.tmp" "${OUT}")
