// Hands every comment straight back to the pages as a game event, so the live
// pipeline figure measures the whole road from a push frame to the pages.
export default function (ctx) {
  return {
    defaultState: {},
    onComment(comment) {
      ctx.emit('comment', { user: comment.user, text: comment.rawText });
      return null;
    },
  };
}
