// Đếm xu: every gift credits its giver on the line's coin board and adds to the room's
// total; the page shows the total against the goal and the best givers.
export default function (ctx) {
  function credit(key, name, avatar, coins) {
    ctx.board.add(key, name, avatar, coins);
    ctx.state.coins += coins;
    ctx.save();
  }

  return {
    defaultState: { gifts: 0, coins: 0 },

    onStart() {
      ctx.log(`Đếm xu: mục tiêu ${ctx.cfg.goal} xu`);
    },

    onGift(gift) {
      ctx.state.gifts += gift.count;
      credit(gift.key, gift.user, gift.avatar, gift.totalCoins);
      ctx.emit('gift', {
        user: gift.user,
        uniqueId: gift.uniqueId,
        giftName: gift.giftName,
        coins: gift.totalCoins,
        ttsText: `Cảm ơn ${gift.user} đã tặng ${gift.count} ${gift.giftName}`,
      }, { gift: true });
    },

    publicState(state) {
      return {
        coins: state.coins,
        gifts: state.gifts,
        goal: ctx.cfg.goal,
        reached: ctx.cfg.celebrate && state.coins >= ctx.cfg.goal,
      };
    },

    rpc: {
      // game.bonus {name, coins}: the streamer credits a viewer by hand.
      bonus(params) {
        const name = String(params?.name ?? '').trim();
        const coins = Math.floor(Number(params?.coins));
        if (!name) throw new Error('Thiếu tên người được cộng xu');
        if (!(coins > 0 && coins <= 1000000)) throw new Error('Số xu phải từ 1 đến 1000000');
        credit(`tay:${name}`, name, '', coins);
        // No live event follows a call, so the open pages are told here.
        ctx.broadcastState();
        return { coins: ctx.state.coins, top: ctx.board.top(5) };
      },
      // game.reset: a new round; the board and the total start again.
      reset() {
        ctx.state.coins = 0;
        ctx.state.gifts = 0;
        ctx.board.reset();
        ctx.save();
        ctx.broadcastState();
        return { coins: 0 };
      },
    },
  };
}
