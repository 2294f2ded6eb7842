#pragma once

#include <string>

// The chat stand-in's own writer: answers the pipeline's request kinds the
// way a language model would, without a network or a model. It reads the song
// and artist, the moment, the lyrics, the mood, themes, imagery and style hint
// out of the request text, and writes from a vocabulary of motifs (water,
// city lights, fire, love, sky, storm, the road, the dance floor) chosen by
// the words it finds, or by the song's name when none match:
//  - a mood paragraph and a themes description for a song;
//  - a moment description for a point in the song, from the lyric lines when
//    the request carries them;
//  - batches of three vivid image prompts, separated by blank lines, that
//    carry the song's motifs, the moment, the style's imagery and any user
//    feedback.
// Deterministic: the same request text always gets the same answer, and
// requests for other moments or styles get other answers.
class ChatModel {
public:
    static std::string answer(const std::string& user_text);
};
