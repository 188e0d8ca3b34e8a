// SourceTable_test.cpp -- a medium added through its descriptor alone: named, listed, chosen by its prefix, read and closed.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "ClientSlotFixture.h"
#include "protocol/VTQFrames.h"
#include "server/Server.h"

using tarmo_test::Bytes;
using tarmo_test::OneMediumTest;

namespace {

// ---------------------------------------------------------------- a medium added through its descriptor alone

// "note:TEXT" hands TEXT to the analyser once, as one packet.
uint32_t gNoteListed = 0;
// Both counters live outside the test because the descriptor's callbacks are plain functions
// without a context argument.
uint32_t gNoteAsked = 0;
std::string gNote;  // not yet sent
// Receives only what follows the prefix: for "note:hello" the length is 5. The whole rest is taken
// as text and the cursor moved to its end. Medium 7 and format 70 repeat the descriptor's numbers
// and must change together with them.
StatusCode NoteParse(ClientSlot* c, uint32_t length, const char** cursor) {
  gNote.assign(*cursor, length);
  c->Medium = 7;
  c->Format = 70;
  c->SourceCount = 1;
  *cursor += length;
  return ORBA_ST_OK;
}
void NoteOpen(TARMOSource* s) { s->Open = 1; }
StatusCode NoteRead(ClientSlot* c, uint32_t) {
  if (gNote.empty()) return ORBA_ST_NOTHING;
  const std::string note = std::move(gNote);
  // Needed because a move does not promise an empty source. With gNote empty, the next read
  // reports ORBA_ST_NOTHING and does not send the text twice.
  gNote.clear();
  return TARMOClientBufferSend(c, kTARMOChannelFirst, kTARMOKindPacket, 1700000000u, 0, 5,
                               reinterpret_cast<const uint8_t*>(note.data()), static_cast<uint32_t>(note.size()));
}
void NoteClose(TARMOSource* s) { s->Open = 0; }
StatusCode NoteList() { return ++gNoteListed, ORBA_ST_OK; }
bool NoteAvailable() { return ++gNoteAsked, true; }
constexpr TARMOMedium kNoteMedium = {"note:", 7, 70, NoteParse, NoteOpen, NoteRead, NoteClose, nullptr, NoteList,
                                     NoteAvailable};

using NoteMediumTest = OneMediumTest<&kNoteMedium>;

TEST_F(NoteMediumTest, IsNamedListedParsedReadAndClosedThroughItsDescriptor) {
  // The counts are checked for exactly 1, so they start from 0 even when the test is repeated in
  // one process.
  gNoteListed = gNoteAsked = 0;
  TARMOServerMediaLog();
  EXPECT_EQ(CountMessage("Enabled medium(s): note"), 1u);
  EXPECT_EQ(gNoteAsked, 1u);
  EXPECT_EQ(gNoteListed, 1u);

  // With both numbers at 0, the check for 7 proves that parsing chose the medium and not the
  // fixture.
  slot_->Medium = slot_->Format = 0;
  const std::string text = "note:hello";
  ASSERT_EQ(TARMOSourceConfigParse(slot_.get(), text.c_str(), static_cast<uint32_t>(text.size())), ORBA_ST_OK);
  EXPECT_EQ(slot_->Medium, 7u);
  const StatusCode r = TARMOSourceCheckReadNSend(slot_.get());
  EXPECT_TRUE(r == ORBA_ST_OK || r == ORBA_ST_NOTHING) << r;
  VTQHeader h{};
  // Seconds, milliseconds and the length 5 must equal what NoteRead sends, as the header is
  // compared byte for byte.
  ASSERT_EQ(VTQDataHeaderBuild(&h, kTARMOChannelFirst, kTARMOKindPacket, 1700000000u, 5, 5), ORBA_ST_OK);
  Bytes expected(h.Bytes, h.Bytes + h.Size);
  expected.insert(expected.end(), text.begin() + 5, text.end());
  EXPECT_EQ(PeerReceive(), expected);
  ASSERT_EQ(TARMOSourcesCloseAll(slot_.get()), ORBA_ST_OK);
  EXPECT_EQ(slot_->Source[0].Open, 0);

  // Only the media of the table are known.
  ASSERT_EQ(TARMOSourceConfigParse(slot_.get(), "srl:ttyS0,9600,8n1", 18), ORBA_ST_FAILED);
  EXPECT_EQ(CountMessage("TARMOClientServe(): Unknown configuration \"srl:ttyS0,9600,8n1\""), 1u);
}

}  // namespace
