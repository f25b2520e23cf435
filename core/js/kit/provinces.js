// The 63 provinces of the older map, shared by every game that lets viewers
// cheer for their home province. A keyword changed here changes every game.
// Keywords are written out rather than derived, so the table loads without
// touching Unicode normalisation.

import { createMatcher } from './match.js';

const LIST = [
  ['laichau', 'Lai Châu', ['lai chau']],
  ['dienbien', 'Điện Biên', ['dien bien', 'dien bien phu']],
  ['sonla', 'Sơn La', ['son la', 'moc chau']],
  ['hoabinh', 'Hòa Bình', ['hoa binh']],
  ['laocai', 'Lào Cai', ['lao cai', 'sapa', 'sa pa']],
  ['yenbai', 'Yên Bái', ['yen bai']],
  ['hagiang', 'Hà Giang', ['ha giang']],
  ['tuyenquang', 'Tuyên Quang', ['tuyen quang']],
  ['caobang', 'Cao Bằng', ['cao bang']],
  ['backan', 'Bắc Kạn', ['bac kan', 'bac can']],
  ['langson', 'Lạng Sơn', ['lang son']],
  ['thainguyen', 'Thái Nguyên', ['thai nguyen']],
  ['phutho', 'Phú Thọ', ['phu tho', 'viet tri']],
  ['vinhphuc', 'Vĩnh Phúc', ['vinh phuc', 'vinh yen']],
  ['bacgiang', 'Bắc Giang', ['bac giang']],
  ['bacninh', 'Bắc Ninh', ['bac ninh']],
  ['hanoi', 'Hà Nội', ['ha noi', 'hn', 'thu do', 'ha tay']],
  ['quangninh', 'Quảng Ninh', ['quang ninh', 'ha long', 'mong cai']],
  ['haiduong', 'Hải Dương', ['hai duong']],
  ['haiphong', 'Hải Phòng', ['hai phong', 'dat cang']],
  ['hungyen', 'Hưng Yên', ['hung yen']],
  ['thaibinh', 'Thái Bình', ['thai binh']],
  ['hanam', 'Hà Nam', ['ha nam', 'phu ly']],
  ['namdinh', 'Nam Định', ['nam dinh']],
  ['ninhbinh', 'Ninh Bình', ['ninh binh']],
  ['thanhhoa', 'Thanh Hóa', ['thanh hoa', 'xu thanh']],
  ['nghean', 'Nghệ An', ['nghe an', 'xu nghe']],
  ['hatinh', 'Hà Tĩnh', ['ha tinh']],
  ['quangbinh', 'Quảng Bình', ['quang binh', 'dong hoi']],
  ['quangtri', 'Quảng Trị', ['quang tri', 'dong ha']],
  ['hue', 'Huế', ['hue', 'thua thien hue', 'thua thien']],
  ['danang', 'Đà Nẵng', ['da nang']],
  ['quangnam', 'Quảng Nam', ['quang nam', 'hoi an', 'tam ky']],
  ['quangngai', 'Quảng Ngãi', ['quang ngai']],
  ['binhdinh', 'Bình Định', ['binh dinh', 'quy nhon']],
  ['phuyen', 'Phú Yên', ['phu yen', 'tuy hoa']],
  ['khanhhoa', 'Khánh Hòa', ['khanh hoa', 'nha trang', 'cam ranh']],
  ['ninhthuan', 'Ninh Thuận', ['ninh thuan', 'phan rang']],
  ['binhthuan', 'Bình Thuận', ['binh thuan', 'phan thiet', 'mui ne']],
  ['kontum', 'Kon Tum', ['kon tum', 'kontum']],
  ['gialai', 'Gia Lai', ['gia lai', 'pleiku', 'playku']],
  ['daklak', 'Đắk Lắk', ['dak lak', 'dac lac', 'dac lak', 'dak lac', 'daklak', 'buon ma thuot', 'bmt']],
  ['daknong', 'Đắk Nông', ['dak nong', 'dac nong', 'daknong', 'gia nghia']],
  ['lamdong', 'Lâm Đồng', ['lam dong', 'da lat', 'dalat']],
  ['binhphuoc', 'Bình Phước', ['binh phuoc']],
  ['tayninh', 'Tây Ninh', ['tay ninh']],
  ['binhduong', 'Bình Dương', ['binh duong', 'thu dau mot']],
  ['dongnai', 'Đồng Nai', ['dong nai', 'bien hoa']],
  ['bariavungtau', 'Bà Rịa Vũng Tàu', ['ba ria', 'vung tau', 'ba ria vung tau', 'brvt', 'con dao']],
  ['tphcm', 'TP.HCM', [
    'tp hcm', 'tphcm', 'hcm', 'hcmc',
    // slips of "hcm" that viewers type often enough to count
    'tp hvm', 'tphvm', 'tp hcn', 'tphcn', 'tp hmc', 'tphmc',
    'tp ho chi minh', 'sai gon', 'saigon', 'sagon', 'sgn', 'sg', 'tp sg', 'tpsg', 'tp sai gon', 'ho chi minh',
  ]],
  ['longan', 'Long An', ['long an', 'tan an']],
  ['tiengiang', 'Tiền Giang', ['tien giang', 'my tho']],
  ['bentre', 'Bến Tre', ['ben tre']],
  ['travinh', 'Trà Vinh', ['tra vinh']],
  ['vinhlong', 'Vĩnh Long', ['vinh long']],
  ['dongthap', 'Đồng Tháp', ['dong thap', 'cao lanh', 'sa dec']],
  ['angiang', 'An Giang', ['an giang', 'chau doc', 'long xuyen']],
  ['kiengiang', 'Kiên Giang', ['kien giang', 'phu quoc', 'rach gia', 'ha tien']],
  ['cantho', 'Cần Thơ', ['can tho', 'tay do']],
  ['haugiang', 'Hậu Giang', ['hau giang', 'vi thanh']],
  ['soctrang', 'Sóc Trăng', ['soc trang']],
  ['baclieu', 'Bạc Liêu', ['bac lieu']],
  ['camau', 'Cà Mau', ['ca mau']],
];

const IDS = LIST.map((row) => row[0]);

const NAMES = {};
for (const [id, name] of LIST) NAMES[id] = name;

const REGIONS = [
  ['bac', 'Miền Bắc', IDS.slice(0, 25)],
  ['trung', 'Miền Trung', IDS.slice(25, 44)],
  ['nam', 'Miền Nam', IDS.slice(44)],
];

const DERBIES = [
  ['hanoi', 'tphcm'],
  ['thanhhoa', 'nghean'],
  ['hue', 'danang'],
  ['haiphong', 'quangninh'],
  ['bacninh', 'bacgiang'],
  ['cantho', 'angiang'],
  ['namdinh', 'thaibinh'],
  ['ninhbinh', 'hanam'],
  ['phutho', 'vinhphuc'],
  ['caobang', 'langson'],
  ['hatinh', 'quangbinh'],
  ['dongnai', 'binhduong'],
  ['gialai', 'daklak'],
  ['khanhhoa', 'phuyen'],
  ['haiduong', 'hungyen'],
  ['tiengiang', 'bentre'],
  ['laocai', 'yenbai'],
  ['sonla', 'dienbien'],
  ['quangnam', 'quangngai'],
  ['kiengiang', 'camau'],
  ['hagiang', 'tuyenquang'],
  ['tayninh', 'longan'],
  ['thainguyen', 'backan'],
  ['soctrang', 'baclieu'],
  ['lamdong', 'binhthuan'],
];

const STAMP = {
  laichau: 'Đèo Ô Quy Hồ · chè Tam Đường',
  dienbien: 'Chiến trường Điện Biên Phủ',
  sonla: 'Cao nguyên Mộc Châu · mận hậu',
  hoabinh: 'Thủy điện Hòa Bình · bản Lác Mai Châu',
  laocai: 'Sa Pa · đỉnh Fansipan',
  yenbai: 'Ruộng bậc thang Mù Cang Chải',
  hagiang: 'Cao nguyên đá Đồng Văn · đèo Mã Pí Lèng',
  tuyenquang: 'Khu di tích Tân Trào · cam sành Hàm Yên',
  caobang: 'Thác Bản Giốc · hạt dẻ Trùng Khánh',
  backan: 'Hồ Ba Bể',
  langson: 'Vịt quay · động Tam Thanh',
  thainguyen: 'Chè Tân Cương · hồ Núi Cốc',
  phutho: 'Đền Hùng · bưởi Đoan Hùng',
  vinhphuc: 'Tam Đảo · Thiền viện Tây Thiên',
  bacgiang: 'Vải thiều Lục Ngạn',
  bacninh: 'Dân ca quan họ · tranh Đông Hồ',
  hanoi: 'Hồ Gươm · phở',
  quangninh: 'Vịnh Hạ Long · chả mực',
  haiduong: 'Bánh đậu xanh · vải thiều Thanh Hà',
  haiphong: 'Bánh đa cua · đảo Cát Bà',
  hungyen: 'Nhãn lồng · Phố Hiến',
  thaibinh: 'Bánh cáy · chùa Keo',
  hanam: 'Chùa Tam Chúc · cá kho Vũ Đại',
  namdinh: 'Phở bò · đền Trần',
  ninhbinh: 'Tràng An · cơm cháy',
  thanhhoa: 'Nem chua · biển Sầm Sơn',
  nghean: 'Làng Sen · cháo lươn',
  hatinh: 'Kẹo cu đơ · biển Thiên Cầm',
  quangbinh: 'Động Phong Nha · hang Sơn Đoòng',
  quangtri: 'Thành cổ Quảng Trị · cầu Hiền Lương',
  hue: 'Đại Nội · bún bò',
  danang: 'Cầu Rồng · Bà Nà',
  quangnam: 'Phố cổ Hội An · mì Quảng',
  quangngai: 'Đảo Lý Sơn · cá bống sông Trà',
  binhdinh: 'Biển Quy Nhơn · bánh ít lá gai',
  phuyen: 'Gành Đá Đĩa · mắt cá ngừ đại dương',
  khanhhoa: 'Biển Nha Trang · yến sào',
  ninhthuan: 'Nho · tháp Chàm Po Klong Garai',
  binhthuan: 'Đồi cát Mũi Né · thanh long',
  kontum: 'Nhà thờ gỗ · cầu treo Kon Klor',
  gialai: 'Biển Hồ Pleiku · hồ tiêu',
  daklak: 'Cà phê Buôn Ma Thuột · thác Dray Nur',
  daknong: 'Hồ Tà Đùng · công viên địa chất Đắk Nông',
  lamdong: 'Đà Lạt · dâu tây',
  binhphuoc: 'Hạt điều · trảng cỏ Bù Lạch',
  tayninh: 'Núi Bà Đen · bánh tráng phơi sương',
  binhduong: 'Tranh sơn mài · chùa Bà Thiên Hậu',
  dongnai: 'Bưởi Tân Triều · rừng Nam Cát Tiên',
  bariavungtau: 'Biển Vũng Tàu · Côn Đảo',
  tphcm: 'Chợ Bến Thành · cơm tấm',
  longan: 'Gạo Nàng Thơm · lạp xưởng Cần Đước',
  tiengiang: 'Chợ nổi Cái Bè · hủ tiếu Mỹ Tho',
  bentre: 'Kẹo dừa · cồn Phụng',
  travinh: 'Ao Bà Om · bánh tét Trà Cuôn',
  vinhlong: 'Cù lao An Bình · bưởi Năm Roi',
  dongthap: 'Sen Tháp Mười · hủ tiếu Sa Đéc',
  angiang: 'Miếu Bà Chúa Xứ · đường thốt nốt',
  kiengiang: 'Đảo Phú Quốc · nước mắm',
  cantho: 'Chợ nổi Cái Răng · bến Ninh Kiều',
  haugiang: 'Chợ nổi Ngã Bảy · khóm Cầu Đúc',
  soctrang: 'Chùa Dơi · bánh pía',
  baclieu: 'Cánh đồng điện gió · nhà Công tử Bạc Liêu',
  camau: 'Mũi Cà Mau · rừng U Minh',
};

// The display form of these would be spelled out letter by letter.
const SPOKEN = {
  tphcm: 'Thành phố Hồ Chí Minh',
};

// Built on first use: every line loads the kit at start, and few games look for
// provinces, so building it up front would only slow the start of every line.
let matcher = null;
const theMatcher = () => (matcher ??= createMatcher(LIST, {
  notNames: ['taynguyen', 'taybac', 'mientay', 'mientrung', 'mienbac', 'miennam'],
  filler: [
    'que', 'toi', 'minh', 'em', 'anh', 'chi', 'ban', 'tinh', 'tp', 'o', 'vao', 'doi', 'team',
    'nha', 'nhe', 'nhen', 'oi', 'ae', 'ne', 'a', 'ah', 'day',
  ],
}));

function name(id) {
  return Object.hasOwn(NAMES, id) ? NAMES[id] : undefined;
}

function sayName(id) {
  return Object.hasOwn(SPOKEN, id) ? SPOKEN[id] : name(id);
}

function line(id) {
  const stamp = Object.hasOwn(STAMP, id) ? STAMP[id] : '';
  const items = stamp.split('·').map((item) => item.trim()).filter(Boolean);
  const spoken = String(sayName(id));
  return items.length ? `${spoken}. ${items.join(', ')}.` : `${spoken}.`;
}

function empty() {
  const scores = {};
  for (const id of IDS) scores[id] = 0;
  return scores;
}

export const provinces = {
  list: LIST,
  ids: IDS,
  names: NAMES,
  regions: REGIONS,
  derbies: DERBIES,
  stamp: STAMP,
  get matcher() {
    return theMatcher();
  },
  find: (comment) => theMatcher().find(comment),
  name,
  sayName,
  line,
  empty,
};
