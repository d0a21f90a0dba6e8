# Ends the recorded session, if any, and forgets it.
read_state
end_session
rm -f "$STATE"
echo PELKO_RD_ENDED
