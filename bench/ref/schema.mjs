// The live room's wire messages as protobufjs types, shared by the reference programs.
import protobuf from 'protobufjs';

export const root = protobuf.Root.fromJSON({
  nested: {
    PushFrame: { fields: {
      seqId: { type: 'uint64', id: 1 }, logId: { type: 'uint64', id: 2 }, service: { type: 'uint64', id: 3 },
      method: { type: 'uint64', id: 4 }, payloadEncoding: { type: 'string', id: 6 }, payloadType: { type: 'string', id: 7 },
      payload: { type: 'bytes', id: 8 },
    } },
    BaseMsg: { fields: { method: { type: 'string', id: 1 }, payload: { type: 'bytes', id: 2 }, msgId: { type: 'int64', id: 3 } } },
    RouteParam: { fields: { key: { type: 'string', id: 1 }, value: { type: 'string', id: 2 } } },
    FetchResult: { fields: {
      messages: { rule: 'repeated', type: 'BaseMsg', id: 1 }, cursor: { type: 'string', id: 2 },
      internalExt: { type: 'string', id: 5 }, routeParams: { rule: 'repeated', type: 'RouteParam', id: 7 },
      needAck: { type: 'bool', id: 9 }, pushServer: { type: 'string', id: 10 },
    } },
    Text: { fields: { key: { type: 'string', id: 1 } } },
    Common: { fields: {
      method: { type: 'string', id: 1 }, msgId: { type: 'int64', id: 2 }, roomId: { type: 'int64', id: 3 },
      displayText: { type: 'Text', id: 8 },
    } },
    Image: { fields: { urlList: { rule: 'repeated', type: 'string', id: 1 } } },
    User: { fields: {
      id: { type: 'uint64', id: 1 }, nickname: { type: 'string', id: 3 }, avatarThumb: { type: 'Image', id: 9 },
      avatarLarge: { type: 'Image', id: 11 }, displayId: { type: 'string', id: 38 },
    } },
    ChatMessage: { fields: { common: { type: 'Common', id: 1 }, user: { type: 'User', id: 2 }, content: { type: 'string', id: 3 } } },
    Gift: { fields: {
      describe: { type: 'string', id: 2 }, id: { type: 'int64', id: 5 }, kind: { type: 'int32', id: 11 },
      diamondCount: { type: 'int32', id: 12 }, name: { type: 'string', id: 16 },
    } },
    GiftMessage: { fields: {
      common: { type: 'Common', id: 1 }, giftId: { type: 'int64', id: 2 }, repeatCount: { type: 'int32', id: 5 },
      comboCount: { type: 'int32', id: 6 }, user: { type: 'User', id: 7 }, repeatEnd: { type: 'int32', id: 9 },
      groupId: { type: 'int64', id: 11 }, gift: { type: 'Gift', id: 15 },
    } },
  },
});
export const [PushFrame, FetchResult, ChatMessage, GiftMessage] =
  ['PushFrame', 'FetchResult', 'ChatMessage', 'GiftMessage'].map((name) => root.lookupType(name));
