#pragma once

#include <string>

// The chat stand-in's own writer: answers the pipeline's request kinds the
// way a language model would, without a network or a model. It reads the song
// and artist, the moment, the lyrics, the mood, themes, imagery, style hint
// and the user's feedback out of the request text, and writes from two
// vocabularies: the song's motifs (water, city lights, fire, love, sky,
// storm, the road, the dance floor), chosen by the words it finds or by the
// song's name when none match, and the subjects a viewer may ask for
// (underwater, jellyfish, space, forest, flowers, fire, night, city, snow...):
//  - a mood paragraph and a themes description for a song;
//  - a moment description for a point in the song, from the lyric lines when
//    the request carries them;
//  - a feedback directive that keeps the viewer's own words;
//  - batches of three image prompts, one sentence each, separated by blank
//    lines. Without feedback their scenes come from the song's motifs; the
//    subjects the feedback asks for become the subjects and places of the
//    next scenes, its colours and tones colour them, and what it asks to
//    leave out stays out. The song still sets the moment and the style the
//    look.
// Deterministic: the same request text always gets the same answer, and
// requests for other moments or styles get other answers.
class ChatModel {
public:
    static std::string answer(const std::string& user_text);
};
