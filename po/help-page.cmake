# SPDX-License-Identifier: MIT
# The help page as itstool wrote it in one language (IN), made an HTML page
# of that language (OUT, LINGUA): the page says its language, and starts as an HTML
# document does, without the XML declaration itstool adds.
#   cmake -DIN=… -DOUT=… -DLINGUA=… -P help-page.cmake
file(READ "${IN}" page)
string(REGEX REPLACE "^<\\?xml[^>]*\\?>\n" "" page "${page}")
string(REPLACE "<html lang=\"ja\">" "<html lang=\"${LINGUA}\">" page "${page}")
file(WRITE "${OUT}" "${page}")
file(REMOVE "${IN}")
